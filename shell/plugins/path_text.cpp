/*
 * Implements the path operations purely on strings. normalize and resolve split a path into parts
 * with resolve_parts and glue them back with joined, while dirname, basename and extname look only
 * at the end of the text. resolve uses a directory only through the cwd text it is given.
 */
#include "shell/plugins/path_text.hpp"

namespace shell::plugins::path_text {

namespace {

// The parts of `path` with "." dropped and ".." applied; a relative path keeps leading "..".
std::vector<std::string_view> resolve_parts(std::string_view path, bool absolute) {
  // Trace of the relative "a/./b/../../../c": a and b are pushed, the first ".." pops b, the next
  // pops a, the last finds nothing and is kept, then c: [.., c]. Absolute input drops such a ".."
  // instead, so "/.." stays at the root.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The last part's text without trailing separators; "" for "/" and "".
std::string_view last_part(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return {};
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  const bool trailing = path.back() == '/';
  std::string out = joined(resolve_parts(path, absolute));
  if (out.empty() && !absolute) out = ".";
  // The trailing separator is put back only on a non-empty result, so "/a/b/" keeps it while "/"
  // stays "/".
  if (!out.empty() && trailing) out += '/';
  return absolute ? "/" + out : out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += '/';
    text += part;
  }
  return text.empty() ? "." : normalize(text);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string text;
  bool absolute = false;
  // Walks from the right and stops after the first absolute part: ["a", "/b", "c"] gives "/b/c"
  // and "a" is ignored; empty parts are skipped.
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    text = text.empty() ? *it : *it + "/" + text;
    absolute = is_absolute(*it);
  }
  if (!absolute) text = std::string(cwd) + "/" + text;
  return "/" + joined(resolve_parts(text, true));
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators
  while (end > 0 && path[end - 1] != '/') --end;  // the last part
  while (end > 1 && path[end - 1] == '/') --end;  // the separators before it
  if (end == 0) return ".";
  // Trace "/a": the last-part loop stops at 1, giving the root "/"; for "a" end reaches 0 and the
  // answer is ".".
  if (end == 1 && absolute) return "/";
  return std::string(path.substr(0, end));
}

std::string basename(std::string_view path, std::optional<std::string_view> suffix) {
  std::string_view part = last_part(path);
  // The part must be longer than the suffix: "a.txt" with ".txt" gives "a", but ".txt" keeps its
  // whole name.
  if (suffix && !suffix->empty() && part.size() > suffix->size() && part.ends_with(*suffix))
    part.remove_suffix(suffix->size());
  return std::string(part);
}

std::string extname(std::string_view path) {
  std::string_view part = last_part(path);
  auto dot = part.rfind('.');
  // A dot at 0 marks a hidden name, so ".bashrc" gives ""; "a.b.c" gives ".c" and "a." gives ".".
  if (dot == std::string_view::npos || dot == 0 || part == "..") return {};
  return std::string(part.substr(dot));
}

}  // namespace shell::plugins::path_text
