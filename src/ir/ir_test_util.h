// Helpers for the x-ray tests: one line per block, so cases compare whole block lists at once.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "ir/ir.h"

namespace zuvo::ir::testing {

// "key kind[/role] msg index chars tokens preview" + " name=" + " id=" + " labels=a|b" +
// " error" + " cached" for the fields that are set.
inline std::string Describe(const Block& b) {
  std::string s = fmt::format("{} {}", b.key, b.kind);
  if (!b.role.empty()) s += fmt::format("/{}", b.role);
  s += fmt::format(" {} {} {} {} \"{}\"", b.msg, b.index, b.chars, b.tokens, b.preview);
  if (!b.name.empty()) s += fmt::format(" name={}", b.name);
  if (!b.tool_use_id.empty()) s += fmt::format(" id={}", b.tool_use_id);
  if (!b.labels.empty()) s += fmt::format(" labels={}", fmt::join(b.labels, "|"));
  if (b.is_error) s += " error";
  if (b.cached) s += " cached";
  return s;
}

inline std::vector<std::string> Describe(const Request& r) {
  std::vector<std::string> out;
  for (const Block& b : r.blocks) out.push_back(Describe(b));
  return out;
}

// The by_kind map as "kind=n,kind=n".
inline std::string ByKind(const Request& r) {
  std::vector<std::string> parts;
  for (const auto& [k, n] : r.by_kind) parts.push_back(fmt::format("{}={}", k, n));
  return fmt::format("{}", fmt::join(parts, ","));
}

}  // namespace zuvo::ir::testing
