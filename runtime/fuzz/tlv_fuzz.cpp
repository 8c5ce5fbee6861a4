// Fuzzes the TLV reader: every accepted buffer must be covered exactly by its items,
// every value must lie inside the buffer, and re-encoding the items gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arx/arx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parse a private copy so reads past the end are caught exactly.
    std::vector<unsigned char> input(data, data + size);
    const unsigned char* begin = input.data();
    try {
        ARX::CTLVFinder reader(begin, input.size());
        std::vector<unsigned char> again;
        const ARX::TLVITEM* items = reader.GetItems();
        for (int i = 0; i < reader.GetCount(); ++i) {
            const ARX::TLVITEM& it = items[i];
            if (it.value < begin || it.value + it.length > begin + input.size()) std::abort();
            unsigned char le[8];
            ARX::Helper::LittleEndian::UInt32ToBytes(it.tag, le);
            ARX::Helper::LittleEndian::UInt32ToBytes(it.length, le + 4);
            again.insert(again.end(), le, le + 8);
            again.insert(again.end(), it.value, it.value + it.length);
        }
        if (again != input) std::abort();
    } catch (const ARX::CArxException& e) {
        if (static_cast<long>(e) != ARX::ARX_E_INVALIDDATA) std::abort();
    }
    return 0;
}
