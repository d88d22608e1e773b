/*
 * Serializes a ProcessSnapshot into one minidump byte string, built in a single growing
 * little-endian buffer. write() emits the header and a zeroed stream directory first, then appends
 * each stream's payload and fills its directory entry through add_stream once the payload's size
 * and offset are known. Thread contexts and stack bytes are written before the thread list that
 * points at them, and module names and build-id records before the module list. The memory map
 * text is parsed once to find each thread's stack range, and again by modules_from_maps to group
 * file mappings into modules. Stack bytes are read with pread from the snapshot's mem descriptor.
 */
#include "crash/minidump.hpp"

#include <elf.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace crash::minidump {

namespace {

// Stream types and constants of the format.
constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;
constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kModuleListStream = 4;
constexpr std::uint32_t kMemoryListStream = 5;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kSystemInfoStream = 7;
constexpr std::uint32_t kLinuxProcStatus = 0x47670004;
constexpr std::uint32_t kLinuxMaps = 0x47670009;
constexpr std::uint16_t kArchAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;
constexpr std::uint32_t kContextAmd64 = 0x00100000;
constexpr std::uint32_t kContextFull =
    kContextAmd64 | 0x1 | 0x2 | 0x4;  // control, integer, segments
constexpr std::uint32_t kContextFloat = kContextAmd64 | 0x8;
constexpr std::size_t kContextSize = 1232;
constexpr std::uint32_t kCvElfBuildId = 0x4270454c;  // "LEpB"
// Stack capture starts this far below the stack pointer, then rounds down to 16, so the area under
// the last frame is kept too.
constexpr std::uint64_t kStackRedZone = 128;
constexpr std::uint64_t kMaxStack = 256 * 1024;
// How far below a stack an overflowing stack pointer may be and still be taken for that stack's:
// the kernel keeps 1 MiB (stack_guard_gap) free under a growing stack.
constexpr std::uint64_t kMaxStackGap = 1024 * 1024;

// A payload's byte size and its offset in the dump, written as two 32-bit values in that order.
struct Location {
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

class Buffer {
 public:
  std::uint32_t pos() const { return static_cast<std::uint32_t>(data_.size()); }
  void align(std::size_t to = 4) {
    while (data_.size() % to) data_.push_back('\0');
  }
  template <typename T>
  void put(T value) {
    static_assert(std::is_integral_v<T>);
    for (std::size_t i = 0; i < sizeof(T); ++i)
      data_.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
  }
  void put(Location loc) {
    put(loc.size);
    put(loc.rva);
  }
  void bytes(const void* p, std::size_t n) { data_.append(static_cast<const char*>(p), n); }
  void zeros(std::size_t n) { data_.append(n, '\0'); }
  template <typename T>
  void patch(std::uint32_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
      data_[at + i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
  }
  std::string take() { return std::move(data_); }

  // MINIDUMP_STRING: byte length, UTF-16LE text, a terminating zero unit.
  std::uint32_t string(const std::string& text) {
    align();
    const std::uint32_t at = pos();
    put<std::uint32_t>(static_cast<std::uint32_t>(text.size() * 2));
    // Each byte becomes one UTF-16 unit and bytes of 0x80 and up become '?', so a two-byte UTF-8
    // letter turns into two '?'. The length field counts text.size() * 2 and leaves out the
    // terminator.
    for (unsigned char c : text) put<std::uint16_t>(c < 0x80 ? c : '?');
    put<std::uint16_t>(0);
    // The caller stores this offset as the string's reference, as module entries and system info
    // do.
    return at;
  }

  Location blob(const std::string& bytes) {
    align();
    Location loc{static_cast<std::uint32_t>(bytes.size()), pos()};
    data_ += bytes;
    return loc;
  }

 private:
  std::string data_;
};

Location write_context(Buffer& out, const Registers& r) {
  out.align(16);
  const std::uint32_t at = out.pos();
  out.zeros(6 * 8);  // P1Home..P6Home
  out.put<std::uint32_t>(r.has_fxsave ? (kContextFull | kContextFloat) : kContextFull);
  std::uint32_t mxcsr = 0;
  if (r.has_fxsave) std::memcpy(&mxcsr, r.fxsave.data() + 24, 4);
  out.put<std::uint32_t>(mxcsr);
  for (std::uint16_t seg : {r.cs, r.ds, r.es, r.fs, r.gs, r.ss}) out.put(seg);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(r.eflags));
  out.zeros(6 * 8);  // debug registers
  for (std::uint64_t v : {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8, r.r9, r.r10,
                          r.r11, r.r12, r.r13, r.r14, r.r15, r.rip})
    out.put(v);
  // Without FXSAVE data the float area is zeroed, and the flags above leave out the float bit.
  if (r.has_fxsave)
    out.bytes(r.fxsave.data(), r.fxsave.size());
  else
    out.zeros(512);
  out.zeros(26 * 16 + 6 * 8);  // vector registers, vector and debug control, branch records
  // The fields above add up to 48+4+4+12+4+48+136+512+416+48 = 1232 bytes.
  return {static_cast<std::uint32_t>(out.pos() - at), at};
}

struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0;
  std::string perms, path;
};

std::vector<Mapping> parse_maps(const std::string& maps) {
  std::vector<Mapping> out;
  std::istringstream in(maps);
  std::string line;
  while (std::getline(in, line)) {
    Mapping m;
    unsigned long long start = 0, end = 0, offset = 0;
    char perms[8] = {};
    int name_at = 0;
    // %n is not counted in sscanf's result, so four fields are enough. A line whose inode is
    // followed by nothing leaves the path empty, as for anonymous memory.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset,
                    &name_at) < 4)
      continue;
    m.start = start;
    m.end = end;
    m.offset = offset;
    m.perms = perms;
    if (name_at > 0 && static_cast<std::size_t>(name_at) <= line.size())
      m.path = line.substr(name_at);
    out.push_back(std::move(m));
  }
  return out;
}

bool readable(const Mapping& m) {
  return !m.perms.empty() && m.perms[0] == 'r';
}

// A stack is private, readable and writable memory.
bool stack_like(const Mapping& m) {
  // Permissions such as "rw-p": readable, writable and private (the fourth character).
  return m.perms.size() >= 4 && m.perms[0] == 'r' && m.perms[1] == 'w' && m.perms[3] == 'p';
}

std::optional<MemoryRange> stack_range(const std::vector<Mapping>& maps, std::uint64_t sp) {
  // /proc/<pid>/maps lists mappings in ascending order.
  const auto above =
      std::find_if(maps.begin(), maps.end(), [sp](const Mapping& m) { return sp < m.end; });
  if (above == maps.end()) return std::nullopt;
  if (sp >= above->start && readable(*above)) {
    // For sp = 0x7ffc1238 this gives 0x7ffc11b8 rounded down to 0x7ffc11b0. The range then runs up
    // to at most 256 KiB or the mapping's end, whichever comes first.
    std::uint64_t lo = sp > kStackRedZone ? (sp - kStackRedZone) & ~std::uint64_t{15} : 0;
    lo = std::max(lo, above->start);
    return MemoryRange{lo, std::min(above->end, lo + kMaxStack)};
  }
  // An overflow: the stack pointer is in an unreadable guard mapping right under the stack, or
  // in the unmapped gap the kernel keeps below a stack that grows.
  const Mapping* stack = nullptr;
  // sp lies in an unreadable mapping. The stack counts only when the next mapping starts exactly
  // where this one ends.
  if (sp >= above->start) {
    const auto next = std::next(above);
    if (next != maps.end() && next->start == above->end) stack = &*next;
  } else if (above->start - sp <= kMaxStackGap) {
    stack = &*above;
  }
  if (!stack || !stack_like(*stack)) return std::nullopt;
  // The range starts at the bottom of the stack mapping, since memory at sp cannot be read.
  return MemoryRange{stack->start, std::min(stack->end, stack->start + kMaxStack)};
}

std::string read_memory(int mem_fd, const MemoryRange& range) {
  // A missing descriptor, a failed read or a zero-byte read give an empty string, which write()
  // treats as a thread without stack memory. A short read keeps only what was read.
  if (mem_fd < 0 || range.end <= range.start) return {};
  std::string bytes(range.end - range.start, '\0');
  const ssize_t n = pread(mem_fd, bytes.data(), bytes.size(), static_cast<off_t>(range.start));
  if (n <= 0) return {};
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

}  // namespace

std::optional<MemoryRange> stack_range(const std::string& maps, std::uint64_t sp) {
  return stack_range(parse_maps(maps), sp);
}

std::vector<Module> modules_from_maps(const std::string& maps) {
  std::vector<Module> out;
  for (const auto& m : parse_maps(maps)) {
    // Only absolute file paths count. Names like [heap], [stack] and device files are skipped.
    if (m.path.empty() || m.path[0] != '/' || m.path.starts_with("/dev/")) continue;
    // A later mapping of the same file, at or above the module's base, stretches the module to its
    // end, gaps included. With base 0x400000 and a mapping ending at 0x452000, the size becomes
    // 0x52000.
    if (!out.empty() && out.back().path == m.path && m.start >= out.back().base) {
      out.back().size = m.end - out.back().base;
      continue;
    }
    // A file first met at a non-zero offset starts no module.
    if (m.offset != 0) continue;
    out.push_back({m.start, m.end - m.start, m.path});
  }
  return out;
}

std::vector<std::uint8_t> elf_build_id(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return {};
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 256)
    return {};
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + i * sizeof ph));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return {};
    // Only note segments of at most 1 MiB are read. A segment that cannot be read is skipped, not
    // treated as a failure.
    if (ph.p_type != PT_NOTE || ph.p_filesz > (1u << 20)) continue;
    std::string notes(ph.p_filesz, '\0');
    in.seekg(static_cast<std::streamoff>(ph.p_offset));
    if (!in.read(notes.data(), static_cast<std::streamsize>(notes.size()))) continue;
    std::size_t at = 0;
    auto align4 = [](std::size_t v) { return (v + 3) & ~std::size_t{3}; };
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr nh{};
      std::memcpy(&nh, notes.data() + at, sizeof nh);
      const std::size_t name_at = at + sizeof nh;
      // The name is padded to 4 bytes. For "GNU\0" (namesz 4), the build id starts 16 bytes after
      // the note header's start.
      const std::size_t desc_at = name_at + align4(nh.n_namesz);
      // A note that runs past the segment ends that segment's scan.
      if (desc_at + nh.n_descsz > notes.size()) break;
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
          std::memcmp(notes.data() + name_at, "GNU", 4) == 0) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(notes.data() + desc_at);
        return {p, p + nh.n_descsz};
      }
      at = desc_at + align4(nh.n_descsz);
    }
  }
  return {};
}

std::string write(const ProcessSnapshot& snap) {
  // There are exactly seven add_stream calls below. Adding a stream means raising this count,
  // since the directory is sized from it.
  constexpr std::uint32_t kStreams = 7;
  Buffer out;
  out.put(kSignature);
  out.put(kVersion);
  out.put(kStreams);
  // The header is 4+4+4+4+4+4+8 = 32 bytes, so the directory begins at offset 32.
  out.put<std::uint32_t>(32);  // directory right after the header
  out.put<std::uint32_t>(0);   // checksum
  out.put<std::uint32_t>(static_cast<std::uint32_t>(std::time(nullptr)));
  out.put<std::uint64_t>(0);  // flags
  const std::uint32_t directory = out.pos();
  out.zeros(kStreams * 12);
  std::uint32_t next_entry = directory;
  auto add_stream = [&](std::uint32_t type, Location loc) {
    out.patch(next_entry, type);
    out.patch(next_entry + 4, loc.size);
    out.patch(next_entry + 8, loc.rva);
    next_entry += 12;
  };

  const auto maps = parse_maps(snap.maps);

  // Threads: contexts and stacks first, then the list that points at them.
  struct ThreadOut {
    pid_t tid;
    Location context;
    std::uint64_t stack_start;
    Location stack;
  };
  std::vector<ThreadOut> threads;
  Location crash_context{};
  for (const auto& t : snap.threads) {
    // The context is written first, then the stack blob. A thread without readable stack keeps
    // stack_start 0 and an empty Location.
    ThreadOut o{t.tid, write_context(out, t.regs), 0, {}};
    if (const auto range = stack_range(maps, t.regs.rsp)) {
      const std::string bytes = read_memory(snap.mem_fd, *range);
      if (!bytes.empty()) {
        o.stack_start = range->start;
        o.stack = out.blob(bytes);
      }
    }
    // If the crashing thread is missing from snap.threads, the exception record's context stays an
    // empty Location.
    if (t.tid == snap.crash.tid) crash_context = o.context;
    threads.push_back(o);
  }

  // System info.
  utsname uts{};
  uname(&uts);
  const std::uint32_t csd =
      out.string(std::string(uts.release) + " " + uts.version + " " + uts.machine);
  out.align();
  // 2+2+2+1+1+4+4+4+4+4+2+2+24 = 56 bytes, matching the fields written below.
  Location sysinfo{56, out.pos()};
  out.put(kArchAmd64);
  out.put<std::uint16_t>(0);  // level
  out.put<std::uint16_t>(0);  // revision
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  out.put<std::uint8_t>(static_cast<std::uint8_t>(std::clamp<long>(cpus, 1, 255)));
  out.put<std::uint8_t>(0);  // product type
  unsigned major = 0, minor = 0, build = 0;
  // A release such as "6.5.0-rc" gives 6, 5 and 0. Parts that do not parse stay 0.
  std::sscanf(uts.release, "%u.%u.%u", &major, &minor, &build);
  out.put<std::uint32_t>(major);
  out.put<std::uint32_t>(minor);
  out.put<std::uint32_t>(build);
  out.put(kPlatformLinux);
  out.put(csd);
  out.put<std::uint16_t>(0);
  out.put<std::uint16_t>(0);
  out.zeros(24);  // CPU information
  add_stream(kSystemInfoStream, sysinfo);

  out.align();
  // Each entry takes 4*4 + 8 + 8 + 8 + 8 = 48 bytes, hence the size.
  Location thread_list{static_cast<std::uint32_t>(4 + threads.size() * 48), out.pos()};
  out.put<std::uint32_t>(static_cast<std::uint32_t>(threads.size()));
  for (const auto& t : threads) {
    out.put<std::uint32_t>(static_cast<std::uint32_t>(t.tid));
    out.put<std::uint32_t>(0);  // suspend count
    out.put<std::uint32_t>(0);  // priority class
    out.put<std::uint32_t>(0);  // priority
    out.put<std::uint64_t>(0);  // TEB
    out.put<std::uint64_t>(t.stack_start);
    out.put(t.stack);
    out.put(t.context);
  }
  add_stream(kThreadListStream, thread_list);

  // Modules: names and build-id records, then the list.
  struct ModuleOut {
    Module m;
    std::uint32_t name;
    Location cv;
  };
  std::vector<ModuleOut> modules;
  for (auto& m : modules_from_maps(snap.maps)) {
    // The module's name string is written before its build-id record. A file without a build id
    // keeps an empty record reference.
    ModuleOut o{m, out.string(m.path), {}};
    const auto id = elf_build_id(m.path);
    if (!id.empty()) {
      out.align();
      o.cv = {static_cast<std::uint32_t>(4 + id.size()), out.pos()};
      out.put(kCvElfBuildId);
      out.bytes(id.data(), id.size());
    }
    modules.push_back(std::move(o));
  }
  out.align();
  // Each entry takes 8+4+4+4+4+52+8+8+16 = 108 bytes.
  Location module_list{static_cast<std::uint32_t>(4 + modules.size() * 108), out.pos()};
  out.put<std::uint32_t>(static_cast<std::uint32_t>(modules.size()));
  for (const auto& o : modules) {
    out.put<std::uint64_t>(o.m.base);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(o.m.size));
    out.put<std::uint32_t>(0);  // checksum
    out.put<std::uint32_t>(0);  // time stamp
    out.put(o.name);
    out.zeros(52);  // version information
    out.put(o.cv);
    out.put(Location{});  // misc record
    out.zeros(16);        // reserved
  }
  add_stream(kModuleListStream, module_list);

  // Memory: the stacks written above.
  std::vector<const ThreadOut*> with_stack;
  for (const auto& t : threads)
    if (t.stack.size) with_stack.push_back(&t);
  out.align();
  Location memory_list{static_cast<std::uint32_t>(4 + with_stack.size() * 16), out.pos()};
  out.put<std::uint32_t>(static_cast<std::uint32_t>(with_stack.size()));
  for (const auto* t : with_stack) {
    out.put<std::uint64_t>(t->stack_start);
    out.put(t->stack);
  }
  add_stream(kMemoryListStream, memory_list);

  // The crash: signal number as the code, the signal's si_code as the flags.
  out.align();
  // 4+4+4+4+8+8+4+4+120+8 = 168 bytes, the crash's context reference last.
  Location exception{168, out.pos()};
  out.put<std::uint32_t>(static_cast<std::uint32_t>(snap.crash.tid));
  out.put<std::uint32_t>(0);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(snap.crash.signo));
  out.put<std::uint32_t>(static_cast<std::uint32_t>(snap.crash.code));
  out.put<std::uint64_t>(0);
  out.put<std::uint64_t>(snap.crash.address);
  out.put<std::uint32_t>(0);
  out.put<std::uint32_t>(0);
  out.zeros(15 * 8);
  out.put(crash_context);
  add_stream(kExceptionStream, exception);

  // The maps and status texts go in unchanged, as raw blobs.
  add_stream(kLinuxMaps, out.blob(snap.maps));
  add_stream(kLinuxProcStatus, out.blob(snap.status));
  return out.take();
}

}  // namespace crash::minidump
