// Paths as text: the one splitter of the system. A path reads as an optional
// root (any number of leading slashes), a leading "." (kept only as the first
// component of a relative path), then ".." and normal components; empty and
// interior "." components are skipped. Nothing here touches the file system.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talq {

enum class PathComponentKind { Root, Current, Parent, Normal };

struct PathComponent {
  PathComponentKind kind;
  std::size_t begin;  // offsets into the path text
  std::size_t end;
};

std::vector<PathComponent> path_components(std::string_view path);

// The final component when it is a normal name ("a/b/" -> "b"; "a/.." and
// "/" have none).
std::optional<std::string_view> path_file_name(std::string_view path);
// The path without its final component; none for "" and a root alone.
std::optional<std::string_view> path_parent(std::string_view path);
// Whether any component is "..".
bool path_has_parent_component(std::string_view path);
// `rel` appended to `base` with one separator, unless `rel` is absolute (it
// replaces the base) or the base is empty or already ends in "/".
std::string path_join(std::string_view base, std::string_view rel);

}  // namespace talq
