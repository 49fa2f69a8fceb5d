// Per-user key-value settings store shared by both programs.
#pragma once

#include <stdexcept>
#include <string>

// Where the store lives. On Linux the root names the per-user configuration folder.
extern const char* const KeyValueRoot;    // "HKEY_CURRENT_USER"
extern const char* const KeyValuePath;    // "Software\KELTA\KeyValue\"
extern const char* const KeyValueProduct; // "default-product"

namespace th {
// A value exists but has the other type (text read as number or the reverse).
class KeyValueTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The store could not be read, parsed or written; the message names the file.
class KeyValueStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Absolute path of the store file for the current user.
std::string KeyValueStoreFile();

// A setting with a built-in default: the stored text when the value exists, else the default.
// Reading never creates the store.
std::string SettingOr(const std::string& key, const std::string& def);
long long SettingOr(const std::string& key, long long def);
} // namespace th

// Abstract base: the four operations every store offers.
class TNCCustomKeyValue {
public:
    virtual ~TNCCustomKeyValue() = default;
    virtual void DoSetKeyValue(const std::string& Key, const std::string& Value,
                               bool CanCreate) const = 0;
    virtual std::string DoGetKeyValue(const std::string& Key) const = 0;
    virtual bool DoHasKey(const std::string& Key) const = 0;
    virtual void DoDeleteKey(const std::string& Key) const = 0;
};

// The store of the current user. Class-level operations only.
class TNCRegistryKeyValue : public TNCCustomKeyValue {
public:
    static void SetKeyValue(const std::string& Key, const std::string& Value,
                            bool CanCreate = true);
    static void SetKeyValue(const std::string& Key, const char* Value, bool CanCreate = true) {
        SetKeyValue(Key, std::string(Value), CanCreate);
    }
    static void SetKeyValue(const std::string& Key, double value, bool CanCreate = true);
    static std::string GetKeyValue(const std::string& Key);
    static double GetKeyValueAsDouble(const std::string& Key);
    static bool HasKey(const std::string& Key);
    static void DeleteKey(const std::string& Key);

    void DoSetKeyValue(const std::string& Key, const std::string& Value,
                       bool CanCreate) const override;
    std::string DoGetKeyValue(const std::string& Key) const override;
    bool DoHasKey(const std::string& Key) const override;
    void DoDeleteKey(const std::string& Key) const override;
};
