#pragma once
// Writes minidumps of a Linux x86-64 process: system info, threads with their registers and
// stacks, loaded modules (with their GNU build ids), the crash's exception record, and the
// process's memory map and status as text streams.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace crash::minidump {

// One thread's registers, in the order the dump's x86-64 context needs them.
struct Registers {
  std::uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
  std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  std::uint64_t rip = 0, eflags = 0;
  std::uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  bool has_fxsave = false;
  std::array<std::uint8_t, 512> fxsave{};  // FXSAVE layout
};

struct ThreadState {
  pid_t tid = 0;
  Registers regs;
};

struct Crash {
  pid_t tid = 0;
  int signo = 0;
  int code = 0;
  std::uint64_t address = 0;
};

struct ProcessSnapshot {
  pid_t pid = 0;
  Crash crash;
  std::vector<ThreadState> threads;  // the crashing thread included
  std::string maps;                  // /proc/<pid>/maps
  std::string status;                // /proc/<pid>/status
  int mem_fd = -1;                   // /proc/<pid>/mem, read for the stacks
};

struct Module {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::string path;
};
// Files mapped from offset 0 start a module; later mappings of the same file extend it.
std::vector<Module> modules_from_maps(const std::string& maps);
// The GNU build id of an ELF file, empty when it has none or cannot be read.
std::vector<std::uint8_t> elf_build_id(const std::string& path);

// The stack memory a dump carries for a thread whose stack pointer is `sp`: [start, end).
struct MemoryRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const MemoryRange&) const = default;
};
// At most 256 KiB upwards from just below the stack pointer, inside its mapping. After a stack
// overflow the stack pointer lies in the thread's guard page or in the gap below a growing stack,
// neither readable: the range then starts at the stack mapping right above it, so that the dump
// still holds the frames nearest the fault. Nothing when no stack can be told.
std::optional<MemoryRange> stack_range(const std::string& maps, std::uint64_t sp);

std::string write(const ProcessSnapshot& snapshot);

}  // namespace crash::minidump
