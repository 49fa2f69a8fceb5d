// The platform side of the settings store (one implementation per platform).
#pragma once

#include <optional>
#include <string>

namespace th::kvstore {
// A stored value: text, or raw bytes (an 8-byte double is one).
struct Value {
    bool binary = false;
    std::string data;
};

// The value named name (names compared without regard to case); nullopt when it or the
// store does not exist. Never creates anything.
std::optional<Value> Read(const std::string& name);
// Writes the value, replacing one of the same name. Creates the store only when canCreate;
// otherwise a missing store raises th::KeyValueStoreError.
void Write(const std::string& name, const Value& value, bool canCreate);
// Removes the value when it exists; nothing happens (and nothing is created) otherwise.
void Remove(const std::string& name);
} // namespace th::kvstore
