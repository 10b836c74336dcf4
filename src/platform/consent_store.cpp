/*
 * An in-memory consent store: tests build a tree of shared nodes through at, child, set and
 * set_qword, and open and MemoryKey read it back in insertion order, keeping each node's openable
 * and readable_name flags.
 */
#include "platform/consent_store.h"

#include <cstring>

namespace qxr::platform {
namespace {

// Splits on backslashes and drops empty parts, so "a\\\\b\\" gives {"a", "b"} and an empty path
// gives no parts, which is the root.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// Holds its node by shared pointer: an opened key stays valid and sees later changes made to the
// same node.
class MemoryKey : public ConsentKey {
 public:
  explicit MemoryKey(std::shared_ptr<MemoryConsentStore::Node> node) : node_(std::move(node)) {}
  std::vector<std::optional<std::string>> subkey_names() override {
    std::vector<std::optional<std::string>> names;
    for (auto& c : node_->children)
      names.push_back(c->readable_name ? std::optional<std::string>(c->name) : std::nullopt);
    return names;
  }
  // The first child with the name decides: if it is not openable, the answer is null, and no later
  // child is tried.
  std::unique_ptr<ConsentKey> open(const std::string& name) override {
    for (auto& c : node_->children)
      if (c->name == name) return c->openable ? std::make_unique<MemoryKey>(c) : nullptr;
    return nullptr;
  }
  std::optional<ConsentValue> value(const std::string& name) override {
    for (auto& [n, v] : node_->values)
      if (n == name) return v;
    return std::nullopt;
  }

 private:
  std::shared_ptr<MemoryConsentStore::Node> node_;
};

}  // namespace

// Exact, case-sensitive match; a new child goes at the end, so the order of first mention is the
// listing order.
MemoryConsentStore::Node& MemoryConsentStore::Node::child(const std::string& n) {
  for (auto& c : children)
    if (c->name == n) return *c;
  children.push_back(std::make_shared<Node>());
  children.back()->name = n;
  return *children.back();
}

// Replaces in place, so the value keeps its first position; returns the node so calls can be
// chained.
MemoryConsentStore::Node& MemoryConsentStore::Node::set(const std::string& n, ConsentValue v) {
  for (auto& [name, value] : values)
    if (name == n) {
      value = std::move(v);
      return *this;
    }
  values.emplace_back(n, std::move(v));
  return *this;
}

MemoryConsentStore::Node& MemoryConsentStore::Node::set_qword(const std::string& n,
                                                              std::uint64_t v) {
  // Eight bytes, lowest first, whatever the machine's byte order: 0x0102 gives 02 01 00 00 00 00
  // 00 00.
  ConsentValue value{ConsentValueType::QWord, std::vector<std::uint8_t>(8)};
  for (int i = 0; i < 8; ++i) value.data[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return set(n, std::move(value));
}

MemoryConsentStore::Node& MemoryConsentStore::at(const std::string& path) {
  Node* node = root_.get();
  for (auto& part : split_path(path)) node = &node->child(part);
  return *node;
}

// Unlike at, creates nothing: a missing or unopenable part anywhere on the path gives null, and an
// empty path opens the root.
std::unique_ptr<ConsentKey> MemoryConsentStore::open(const std::string& path) {
  std::shared_ptr<Node> node = root_;
  for (auto& part : split_path(path)) {
    std::shared_ptr<Node> next;
    for (auto& c : node->children)
      if (c->name == part) next = c;
    if (!next || !next->openable) return nullptr;
    node = next;
  }
  return std::make_unique<MemoryKey>(node);
}

}  // namespace qxr::platform
