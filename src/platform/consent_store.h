// A read-only view of the record of which applications use the microphone
// or the webcam: a tree of keys, each with named subkeys in the store's own
// order and typed values.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qxr::platform {

// The keys of the microphone's and the webcam's records.
inline constexpr const char* kMicrophoneConsentStore =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
    "microphone";
inline constexpr const char* kWebcamConsentStore =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
    "webcam";

enum class ConsentValueType { QWord, DWord, Text, Other };

struct ConsentValue {
  ConsentValueType type = ConsentValueType::Other;
  std::vector<std::uint8_t> data;
};

// One opened key.
class ConsentKey {
 public:
  virtual ~ConsentKey() = default;
  // The subkeys' names in the store's order; an entry whose name cannot be
  // read is none.
  virtual std::vector<std::optional<std::string>> subkey_names() = 0;
  // The subkey `name` opened read-only, or null when it cannot be opened.
  virtual std::unique_ptr<ConsentKey> open(const std::string& name) = 0;
  // The value `name` with its type and all of its data, or none when it is
  // missing or cannot be read.
  virtual std::optional<ConsentValue> value(const std::string& name) = 0;
};

class ConsentStore {
 public:
  virtual ~ConsentStore() = default;
  // The key at `path` (parts separated by "\") opened read-only below the
  // current user's root, or null when it cannot be opened.
  virtual std::unique_ptr<ConsentKey> open(const std::string& path) = 0;
};

// A store held in memory: keys are created on first mention, in order.
class MemoryConsentStore : public ConsentStore {
 public:
  struct Node {
    std::string name;
    // False: opening it fails (it is still listed by its parent).
    bool openable = true;
    // False: its name cannot be read when its parent is listed.
    bool readable_name = true;
    std::vector<std::shared_ptr<Node>> children;
    std::vector<std::pair<std::string, ConsentValue>> values;
    // The child `name` (exact match), created at the end when missing.
    Node& child(const std::string& name);
    Node& set(const std::string& name, ConsentValue value);
    // Sets a REG_QWORD-like value.
    Node& set_qword(const std::string& name, std::uint64_t value);
  };

  // The node at `path` ("\"-separated), created with its parents as needed.
  Node& at(const std::string& path);
  std::unique_ptr<ConsentKey> open(const std::string& path) override;

 private:
  std::shared_ptr<Node> root_ = std::make_shared<Node>();
};

// The store of this machine, built from what it is doing now: the
// microphone store lists the applications recording from a sound source
// that is not a monitor, the webcam store the current user's processes that
// hold a video device open. Each appears as a child of "NonPackaged" named
// after its executable's path with "#" for "/", and `LastUsedTimeStop` 0.
// With `running`, the waits on the sound server end within 50 ms of
// `*running` turning false (the microphone store is then absent).
std::unique_ptr<ConsentStore> machine_consent_store(const std::atomic<bool>* running = nullptr);

// The executables (the targets of PID/exe) of the current user's processes
// that hold a /dev/video* device open, read from the process tree at
// `proc_root` (/proc on a running machine), in the tree's order.
std::vector<std::string> video_device_users(const std::filesystem::path& proc_root);

}  // namespace qxr::platform
