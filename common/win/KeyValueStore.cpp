// The settings store on Windows: the values of one registry key of the current user. Each
// operation opens the key, does one registry call and closes it; the registry makes every
// value's write atomic, so concurrent writers of different values lose nothing.
#include "common/KeyValueStore.h"

#include "common/KeyValueUtility.h"
#include "common/win/Wide.h"

#include <cstring>
#include <system_error>
#include <vector>

namespace th {
namespace {
// A value larger than this is not one of our settings; reading it is refused.
constexpr DWORD kMaxValueBytes = 1 << 20;

std::string KeyName() {
    return std::string(KeyValuePath) + KeyValueProduct;
}

[[noreturn]] void Fail(const std::string& what, LSTATUS rc) {
    throw KeyValueStoreError(what + " " + KeyValueStoreFile() + ": " +
                             win::ErrorText(static_cast<DWORD>(rc)));
}

std::wstring Wide(const std::string& text, const char* what) {
    try {
        return win::Widen(text);
    } catch (const std::system_error&) {
        throw KeyValueStoreError(std::string(what) + " is not valid UTF-8: " + text);
    }
}

class Key {
public:
    // nullopt-like: ok() is false when the key does not exist.
    Key(REGSAM access, bool create) {
        const std::wstring name = win::Widen(KeyName());
        LSTATUS rc =
            create ? ::RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr,
                                       REG_OPTION_NON_VOLATILE, access, nullptr, &key_, nullptr)
                   : ::RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, access, &key_);
        if (rc == ERROR_FILE_NOT_FOUND) {
            key_ = nullptr;
            return;
        }
        if (rc != ERROR_SUCCESS)
            Fail("Cannot open the settings store", rc);
    }
    ~Key() {
        if (key_)
            ::RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    bool ok() const { return key_ != nullptr; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};
} // namespace

std::string KeyValueStoreFile() {
    return std::string(KeyValueRoot) + "\\" + KeyName();
}

namespace kvstore {
std::optional<Value> Read(const std::string& name) {
    const std::wstring wname = Wide(name, "The setting's name");
    Key key(KEY_QUERY_VALUE, false);
    if (!key.ok())
        return std::nullopt;
    // The value may grow between asking its size and reading it: ask again then.
    std::vector<BYTE> data;
    DWORD type = 0;
    for (;;) {
        DWORD size = 0;
        LSTATUS rc = ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size);
        if (rc == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        if (rc != ERROR_SUCCESS)
            Fail("Cannot read \"" + name + "\" in", rc);
        if (size > kMaxValueBytes)
            throw KeyValueStoreError("The setting \"" + name + "\" in " + KeyValueStoreFile() +
                                     " is too large");
        data.resize(size);
        rc = ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, data.data(), &size);
        if (rc == ERROR_MORE_DATA)
            continue;
        if (rc == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        if (rc != ERROR_SUCCESS)
            Fail("Cannot read \"" + name + "\" in", rc);
        data.resize(size);
        break;
    }
    Value v;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        size_t chars = data.size() / sizeof(wchar_t);
        std::wstring text(chars, L'\0');
        if (chars)
            std::memcpy(text.data(), data.data(), chars * sizeof(wchar_t));
        if (!text.empty() && text.back() == L'\0') // the terminator the registry keeps
            text.pop_back();
        v.data = win::Narrow(text);
    } else {
        // Any other type is raw bytes: read as text or as a number it is the wrong type.
        v.binary = true;
        v.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
    }
    return v;
}

void Write(const std::string& name, const Value& value, bool canCreate) {
    const std::wstring wname = Wide(name, "The setting's name");
    std::wstring text;
    if (!value.binary)
        text = Wide(value.data, "The setting's value");
    // Text is kept as UTF-16 with its terminator: measured as stored, as a read measures it.
    const size_t stored = value.binary ? value.data.size() : (text.size() + 1) * sizeof(wchar_t);
    if (stored > kMaxValueBytes)
        throw KeyValueStoreError("The setting \"" + name + "\" is too large for " +
                                 KeyValueStoreFile());
    Key key(KEY_SET_VALUE, canCreate);
    if (!key.ok())
        throw KeyValueStoreError("The settings store " + KeyValueStoreFile() + " does not exist");
    LSTATUS rc;
    if (value.binary)
        rc = ::RegSetValueExW(key.get(), wname.c_str(), 0, REG_BINARY,
                              reinterpret_cast<const BYTE*>(value.data.data()),
                              static_cast<DWORD>(value.data.size()));
    else
        rc = ::RegSetValueExW(key.get(), wname.c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS)
        Fail("Cannot write \"" + name + "\" in", rc);
}

void Remove(const std::string& name) {
    const std::wstring wname = Wide(name, "The setting's name");
    Key key(KEY_SET_VALUE, false);
    if (!key.ok())
        return;
    LSTATUS rc = ::RegDeleteValueW(key.get(), wname.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        Fail("Cannot delete \"" + name + "\" in", rc);
}
} // namespace kvstore
} // namespace th
