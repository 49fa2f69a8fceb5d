// The settings store as one .reg-style UTF-8 text file per user:
//
//   [HKEY_CURRENT_USER\Software\KELTA\KeyValue\default-product]
//   "name"="text with \" \\ \n escapes"
//   "number"=hex:00,00,00,00,00,00,f0,3f
//
// Readers take no lock: the file is only ever replaced whole by rename. Writers serialise
// their read-modify-write with flock on a lock file beside it (the store file itself is
// replaced, so it cannot carry the lock).
#include "common/KeyValueStore.h"
#include "common/Files.h"
#include "common/KeyValueUtility.h"
#include "common/Paths.h"

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace th {
namespace {
struct Entry {
    std::string name;
    kvstore::Value value;
};

struct Store {
    bool exists = false;
    std::vector<Entry> entries;
};

std::string Section() {
    return std::string(KeyValueRoot) + "\\" + KeyValuePath + KeyValueProduct;
}

// <ConfigHome>/KELTA/KeyValue/: the key's path without its "Software" root.
std::string StoreFolder() {
    std::string rel;
    std::string part;
    std::string path = KeyValuePath;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') {
            if (!part.empty() && !(rel.empty() && strcasecmp(part.c_str(), "Software") == 0))
                rel += part + "/";
            part.clear();
        } else {
            part += path[i];
        }
    }
    return ConfigHome() + rel;
}

std::string StorePath() {
    return StoreFolder() + KeyValueProduct + ".reg";
}

[[noreturn]] void Fail(const std::string& what, int err = 0) {
    std::string msg = what;
    if (err)
        msg += ": " + std::string(std::strerror(err));
    throw KeyValueStoreError(msg);
}

// --- names compared without regard to case --------------------------------------------------
// Each code point is mapped to its simple uppercase (as the Windows registry does); bytes that
// are not valid UTF-8 are compared as they are.
locale_t Utf8Locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string FoldCase(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    locale_t loc = Utf8Locale();
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : static_cast<char>(b);
            ++i;
            continue;
        }
        int len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
        uint32_t c = len == 4 ? b & 0x07 : len == 3 ? b & 0x0F : b & 0x1F;
        bool ok = len != 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80)
                ok = false;
            c = (c << 6) | (cb & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
        if (ok && ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
                   (c >= 0xD800 && c <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out += s[i];
            ++i;
            continue;
        }
        uint32_t up = loc ? static_cast<uint32_t>(towupper_l(static_cast<wint_t>(c), loc)) : c;
        AppendUtf8(out, up);
        i += len;
    }
    return out;
}

// --- text layout ----------------------------------------------------------------------------
void AppendQuoted(std::string& out, const std::string& s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

std::string Serialize(const Store& store) {
    static const char* hex = "0123456789abcdef";
    std::string out = "; Settings of the current user (UTF-8). Do not edit while the programs "
                      "run.\n[" +
                      Section() + "]\n";
    for (const auto& e : store.entries) {
        AppendQuoted(out, e.name);
        out += '=';
        if (e.value.binary) {
            out += "hex:";
            for (size_t i = 0; i < e.value.data.size(); ++i) {
                auto c = static_cast<unsigned char>(e.value.data[i]);
                if (i)
                    out += ',';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        } else {
            AppendQuoted(out, e.value.data);
        }
        out += '\n';
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class Parser {
public:
    Parser(const std::string& file, const std::string& text) : file_(file), text_(text) {}

    Store Parse() {
        Store store;
        store.exists = true;
        if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0)
            pos_ = 3;
        bool inSection = false;
        while (pos_ < text_.size()) {
            ++line_;
            size_t end = text_.find('\n', pos_);
            if (end == std::string::npos)
                end = text_.size();
            std::string l = text_.substr(pos_, end - pos_);
            pos_ = end + 1;
            while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t'))
                l.pop_back();
            size_t first = l.find_first_not_of(" \t");
            if (first == std::string::npos || l[first] == ';')
                continue;
            if (l[first] == '[') {
                if (inSection)
                    Error("a second section");
                if (l.back() != ']' ||
                    FoldCase(l.substr(first + 1, l.size() - first - 2)) != FoldCase(Section()))
                    Error("a section other than [" + Section() + "]");
                inSection = true;
                continue;
            }
            if (!inSection)
                Error("a value outside the section");
            store.entries.push_back(ParseValue(l, first));
            const std::string key = FoldCase(store.entries.back().name);
            for (size_t i = 0; i + 1 < store.entries.size(); ++i)
                if (FoldCase(store.entries[i].name) == key)
                    Error("the value name \"" + store.entries.back().name + "\" twice");
        }
        return store;
    }

private:
    [[noreturn]] void Error(const std::string& what) {
        throw KeyValueStoreError("The settings store " + file_ + " cannot be read: line " +
                                 std::to_string(line_) + " has " + what);
    }

    std::string Quoted(const std::string& l, size_t& i) {
        if (i >= l.size() || l[i] != '"')
            Error("no opening quote");
        ++i;
        std::string out;
        for (;;) {
            if (i >= l.size())
                Error("an unterminated quote");
            char c = l[i++];
            if (c == '"')
                return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= l.size())
                Error("an unterminated quote");
            char e = l[i++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x': {
                int h = i + 1 < l.size() ? HexDigit(l[i]) : -1;
                int lo = h >= 0 ? HexDigit(l[i + 1]) : -1;
                if (lo < 0)
                    Error("a bad \\x escape");
                out += static_cast<char>(h * 16 + lo);
                i += 2;
                break;
            }
            default:
                Error(std::string("an unknown escape \\") + e);
            }
        }
    }

    Entry ParseValue(const std::string& l, size_t i) {
        Entry e;
        e.name = Quoted(l, i);
        if (i >= l.size() || l[i] != '=')
            Error("no '=' after the value name");
        ++i;
        if (l.compare(i, 4, "hex:") == 0) {
            i += 4;
            e.value.binary = true;
            while (i < l.size()) {
                int h = HexDigit(l[i]);
                int lo = i + 1 < l.size() ? HexDigit(l[i + 1]) : -1;
                if (h < 0 || lo < 0)
                    Error("a bad hex byte");
                e.value.data += static_cast<char>(h * 16 + lo);
                i += 2;
                if (i < l.size()) {
                    if (l[i] != ',' || i + 1 == l.size())
                        Error("a bad hex list");
                    ++i;
                }
            }
            return e;
        }
        e.value.data = Quoted(l, i);
        if (i != l.size())
            Error("text after the value");
        return e;
    }

    const std::string& file_;
    const std::string& text_;
    size_t pos_ = 0;
    int line_ = 0;
};

// The store as it is on disk now; exists is false when there is no file.
Store Load(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {}; // no store (yet)
        Fail("Cannot open the settings store " + file, errno);
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            Fail("Cannot read the settings store " + file, err);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return Parser(file, text).Parse();
}

// Creates the missing folders of path (0700 each; existing ones are left as they are).
void MakeFolders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0700) == 0)
            continue;
        int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            Fail("Cannot create the folder " + part + " of the settings store",
                 err == EEXIST ? ENOTDIR : err);
    }
}

// Atomic replace: a reader sees the old or the new store, never a part of one.
void Save(const std::string& file, const Store& store) {
    try {
        th::WriteFileAtomically(file, Serialize(store), 0600);
    } catch (const std::system_error& e) {
        Fail("Cannot write the settings store " + file, e.code().value());
    }
}

class WriteLock {
public:
    explicit WriteLock(const std::string& file) {
        std::string lock = file + ".lock";
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            Fail("Cannot open the lock file " + lock + " of the settings store", errno);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int err = errno;
                ::close(fd_);
                Fail("Cannot lock " + lock, err);
            }
        }
    }
    ~WriteLock() { ::close(fd_); } // closing releases the lock
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    int fd_ = -1;
};

std::vector<Entry>::iterator Find(Store& store, const std::string& name) {
    const std::string key = FoldCase(name);
    for (auto it = store.entries.begin(); it != store.entries.end(); ++it)
        if (FoldCase(it->name) == key)
            return it;
    return store.entries.end();
}
} // namespace

std::string KeyValueStoreFile() {
    return StorePath();
}

namespace kvstore {
std::optional<Value> Read(const std::string& name) {
    Store store = Load(StorePath());
    auto it = Find(store, name);
    if (it == store.entries.end())
        return std::nullopt;
    return it->value;
}

void Write(const std::string& name, const Value& value, bool canCreate) {
    const std::string folder = StoreFolder();
    const std::string file = StorePath();
    if (!canCreate && ::access(file.c_str(), F_OK) != 0)
        Fail("The settings store " + file + " does not exist");
    if (canCreate)
        MakeFolders(folder);
    WriteLock lock(file);
    Store store = Load(file);
    if (!store.exists && !canCreate)
        Fail("The settings store " + file + " does not exist");
    auto it = Find(store, name);
    if (it != store.entries.end())
        it->value = value; // the name keeps the spelling it was first written with
    else
        store.entries.push_back({name, value});
    Save(file, store);
}

void Remove(const std::string& name) {
    const std::string file = StorePath();
    if (::access(file.c_str(), F_OK) != 0)
        return; // nothing to delete, and deleting creates nothing
    WriteLock lock(file);
    Store store = Load(file);
    auto it = Find(store, name);
    if (it == store.entries.end())
        return;
    store.entries.erase(it);
    Save(file, store);
}
} // namespace kvstore
} // namespace th
