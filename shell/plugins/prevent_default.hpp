#pragma once
// "prevent-default": a page script in every web view and frame that cancels the browser's own
// keyboard shortcuts (by kind, one bit each) and the context menu, plus browser settings
// applied to every new web view.

#include <cstdint>
#include <memory>
#include <string>

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// The shortcut kinds, bits of one flag word.
namespace flags {
inline constexpr std::uint32_t find = 1u << 0;            // F3, Ctrl+F, Ctrl+G, Ctrl+Shift+G
inline constexpr std::uint32_t caret_browsing = 1u << 1;  // F7
inline constexpr std::uint32_t dev_tools = 1u << 2;       // Ctrl+Shift+I
inline constexpr std::uint32_t downloads = 1u << 3;       // Ctrl+J
inline constexpr std::uint32_t focus_move = 1u << 4;      // Shift+Tab
inline constexpr std::uint32_t reload = 1u << 5;  // F5, Ctrl+F5, Shift+F5, Ctrl+R, Ctrl+Shift+R
inline constexpr std::uint32_t source = 1u << 6;  // Ctrl+U
inline constexpr std::uint32_t open = 1u << 7;    // Ctrl+O
inline constexpr std::uint32_t print = 1u << 8;   // Ctrl+P, Ctrl+Shift+P
inline constexpr std::uint32_t context_menu = 1u << 9;  // the "contextmenu" event
inline constexpr std::uint32_t all = (1u << 10) - 1;    // 1023
}  // namespace flags

// The page script for a flag word: a key-down matches a listed combination when its key name
// equals the listed key without regard to case and its Alt, Ctrl, Meta and Shift states are
// exactly the listed ones.
std::string prevent_default_script(std::uint32_t flag_word);

std::unique_ptr<Plugin> prevent_default(std::uint32_t flag_word, WebViewSettings settings);

}  // namespace shell::plugins
