// Placeholder APKs: a zip (stored, no compression) holding an AndroidManifest.xml in its plain
// text form, which devsim's package manager reads for the package name and version.
#include <cstring>
#include <fstream>

#include "internal.h"

namespace devsim {

namespace {

uint32_t crc32_of(const std::string &data) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void le16(std::string *out, uint32_t v) {
    out->push_back(static_cast<char>(v & 0xff));
    out->push_back(static_cast<char>(v >> 8 & 0xff));
}
void le32(std::string *out, uint32_t v) {
    le16(out, v & 0xffff);
    le16(out, v >> 16);
}

}  // namespace

bool write_apk(const std::string &path, const std::string &package, int version_code,
               const std::string &version_name, std::string *error) {
    std::string name = "AndroidManifest.xml";
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\"\n"
                       "    package=\"" + package + "\"\n"
                       "    android:versionCode=\"" + std::to_string(version_code) + "\"\n"
                       "    android:versionName=\"" + version_name + "\">\n"
                       "</manifest>\n";
    uint32_t crc = crc32_of(body), size = static_cast<uint32_t>(body.size());
    std::string zip;
    // Local file header, the data, the central directory and its end record.
    le32(&zip, 0x04034b50); le16(&zip, 10); le16(&zip, 0); le16(&zip, 0); le16(&zip, 0); le16(&zip, 0x21);
    le32(&zip, crc); le32(&zip, size); le32(&zip, size); le16(&zip, static_cast<uint32_t>(name.size())); le16(&zip, 0);
    zip += name + body;
    uint32_t central = static_cast<uint32_t>(zip.size());
    le32(&zip, 0x02014b50); le16(&zip, 20); le16(&zip, 10); le16(&zip, 0); le16(&zip, 0); le16(&zip, 0);
    le16(&zip, 0x21); le32(&zip, crc); le32(&zip, size); le32(&zip, size);
    le16(&zip, static_cast<uint32_t>(name.size())); le16(&zip, 0); le16(&zip, 0); le16(&zip, 0); le16(&zip, 0);
    le32(&zip, 0); le32(&zip, 0);
    zip += name;
    uint32_t central_size = static_cast<uint32_t>(zip.size()) - central;
    le32(&zip, 0x06054b50); le16(&zip, 0); le16(&zip, 0); le16(&zip, 1); le16(&zip, 1);
    le32(&zip, central_size); le32(&zip, central); le16(&zip, 0);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << zip;
    out.close();
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace devsim
