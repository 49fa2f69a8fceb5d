// Writes <count> settings named <prefix>0, <prefix>1, ... into the settings store of the
// user given by the environment (XDG_CONFIG_HOME); even ones as text, odd ones as numbers.
#include "common/KeyValueUtility.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kv_writer <prefix> <count>\n");
        return 2;
    }
    try {
        const std::string prefix = argv[1];
        const int count = std::stoi(argv[2]);
        for (int i = 0; i < count; ++i) {
            const std::string key = prefix + std::to_string(i);
            if (i % 2 == 0)
                TNCRegistryKeyValue::SetKeyValue(key, "value " + key);
            else
                TNCRegistryKeyValue::SetKeyValue(key, static_cast<double>(i) + 0.25);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kv_writer: %s\n", e.what());
        return 1;
    }
    return 0;
}
