// Fuzz target of the property-list reader: the check on the bytes, then
// libplist's parse of what passes, the whole-string copy and comparison,
// and the value objects the preference store hands out.
//
// What it asserts on top of "no fault": a document that passes the check
// parses into a tree that keeps the depth and object bounds, the fixed
// copy that the check hands libplist reads as the same value, and a copy
// of any parsed tree is the same value as the tree.
#include <plist/plist.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plist/cf.h"
#include "platform/plist/plist_read.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "plist_read_fuzz: %s\n", what);
    std::abort();
  }
}

struct Shape {
  uint32_t depth = 0;
  uint64_t nodes = 0;
  bool duplicate_keys = false;  // a dictionary holding a key twice
};

// Depth, node count and duplicate keys of a tree, without recursion.
Shape Measure(plist_t root) {
  Shape shape;
  uint32_t& deepest = shape.depth;
  uint64_t& nodes = shape.nodes;
  std::vector<std::pair<plist_t, uint32_t>> todo{{root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    ++nodes;
    plist_type type = plist_get_node_type(node);
    if (type != PLIST_ARRAY && type != PLIST_DICT) continue;
    if (depth > deepest) deepest = depth;
    if (type == PLIST_ARRAY) {
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      for (plist_t item = nullptr;;) {
        plist_array_next_item(node, it, &item);
        if (!item) break;
        todo.emplace_back(item, depth + 1);
      }
      free(it);
    } else {
      std::set<std::string> keys;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (plist_t item = nullptr;;) {
        char* key = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          free(key);
          break;
        }
        if (!keys.insert(key ? key : "").second) shape.duplicate_keys = true;
        free(key);
        ++nodes;  // the key
        todo.emplace_back(item, depth + 1);
      }
      free(it);
    }
  }
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string reason;
  plist_t root = platform::ParsePlistBytes(bytes, &reason);
  if (!root) {
    Require(!reason.empty(), "a refusal without a reason");
    return 0;
  }
  Shape shape = Measure(root);
  Require(shape.depth <= platform::PlistLimits::kMaxDepth + 1, "a parsed tree deeper than the bound");
  Require(shape.nodes <= platform::PlistLimits::MaxObjects(size) + 1,
          "a parsed tree with more objects than the bound");

  // The copy handed to libplist, read as a document of its own, holds
  // the same values (its integers, data and line ends already plain).
  platform::PlistCheck check = platform::CheckPlistBytes(bytes);
  if (!check.fixed.empty()) {
    std::string again_reason;
    plist_t again = platform::ParsePlistBytes(check.fixed, &again_reason);
    Require(again != nullptr, "a copy for libplist that is refused");
    Require(platform::SameValue(root, again) || shape.duplicate_keys,
            "a copy for libplist that reads otherwise");
    plist_free(again);
  }

  plist_t copy = platform::CopyNode(root);
  Require(platform::SameValue(root, copy) || shape.duplicate_keys,
          "a copy that differs from its original");
  plist_free(copy);

  // The values as the store hands them out: text whole, XML form.
  auto value = platform::CFObjectFromNode(root);
  Require(value != nullptr, "no value for a parsed root");
  if (auto text = std::dynamic_pointer_cast<platform::CFStringMBS>(value)) {
    uint64_t length = 0;
    plist_get_string_ptr(root, &length);
    Require(text->str().size() == length, "a string not read whole");
  }
  value->XML();
  plist_free(root);
  return 0;
}
