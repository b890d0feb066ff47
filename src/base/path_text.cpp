/*
 * Splits path text once into components, each held as offsets into the caller's text. The
 * file-name, parent and ".." questions are answered from that one split; path_join only builds
 * text.
 */
#include "base/path_text.hpp"

namespace talq {

std::vector<PathComponent> path_components(std::string_view p) {
  std::vector<PathComponent> comps;
  std::size_t i = 0;
  // All leading slashes form one Root, so "//a" gives Root [0,2) and then "a" [2,3).
  if (!p.empty() && p[0] == '/') {
    while (i < p.size() && p[i] == '/') ++i;
    comps.push_back({PathComponentKind::Root, 0, i});
  }
  bool first = comps.empty();
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view piece = p.substr(i, j - i);
    if (piece == ".") {
      // first is true only for the first piece of a relative path. So "./a" keeps its ".", while
      // "a/./b" and "/./a" drop theirs.
      if (first) comps.push_back({PathComponentKind::Current, i, j});
    } else if (piece == "..") {
      comps.push_back({PathComponentKind::Parent, i, j});
    } else if (!piece.empty()) {
      comps.push_back({PathComponentKind::Normal, i, j});
    }
    first = false;
    // After a trailing slash i reaches the end, so no empty last piece is produced.
    i = j + 1;
  }
  return comps;
}

std::optional<std::string_view> path_file_name(std::string_view p) {
  const auto comps = path_components(p);
  if (comps.empty() || comps.back().kind != PathComponentKind::Normal) return std::nullopt;
  return p.substr(comps.back().begin, comps.back().end - comps.back().begin);
}

std::optional<std::string_view> path_parent(std::string_view p) {
  auto comps = path_components(p);
  if (comps.empty() || comps.back().kind == PathComponentKind::Root) return std::nullopt;
  comps.pop_back();
  // "a" and "./" both land here and give an empty view, which differs from nullopt. "/a" keeps its
  // Root instead and gives "/".
  if (comps.empty()) return std::string_view{};
  return p.substr(0, comps.back().end);
}

bool path_has_parent_component(std::string_view p) {
  for (const PathComponent& c : path_components(p)) {
    if (c.kind == PathComponentKind::Parent) return true;
  }
  return false;
}

std::string path_join(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace talq
