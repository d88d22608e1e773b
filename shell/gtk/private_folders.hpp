#pragma once
// The folders the program and its web engine keep for the user hold cookies, cached responses
// (with their Set-Cookie headers) and page storage: nobody else may read them.

#include <string>

namespace shell::gtk {

// Everything the program, and every process it starts from now on (the engine's network and
// web processes among them), creates is for the user alone: those processes create their files
// with the inherited mask, and their modes cannot be chosen here.
void keep_new_files_private();

// Creates `folder` (and missing parents) 0700, or narrows an existing one: every folder in it
// that the user owns becomes 0700, every file loses its group and other bits. Symbolic links
// are neither followed nor changed.
void make_private_folder(const std::string& folder);

}  // namespace shell::gtk
