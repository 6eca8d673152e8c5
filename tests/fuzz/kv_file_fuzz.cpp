// Key-value and section files read and rewritten: the file is made from the input, then one
// operation chosen by the input runs on it, as the program does on the appliance's own
// configuration files (which a damaged disk or a hand edit can leave in any shape).
//
// Input: the mode byte (fuzz::TakeMode). Structured: one operation byte, a key line, a value
// line, a section line, then the file's bytes. Raw: the rest is the file, the choice is the
// operation byte (so without bit 7: no rewrite format), with key "key", value "value" and section
// "section".
#include "core/kvfile.h"
#include "core/szlist.h"
#include "fuzz_target.h"

namespace {
constexpr const char* kFile = "/etc/fuzz.conf";
}  // namespace

FUZZ_INIT(kv_file) { fuzz::EnterSandbox(); }

FUZZ_TARGET(kv_file) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    const uint8_t op = mode.raw ? mode.choice : in.Byte();
    const std::string key = mode.raw ? "key" : in.Line();
    const std::string value = mode.raw ? "value" : in.Line();
    const std::string section = mode.raw ? "section" : in.Line();
    fuzz::PutFile(kFile, in.Rest());
    // Rewrites use formats the program itself passes; the format check takes any other.
    const char* format = (op & 0x80) ? "%s=\"%s\"\n" : nullptr;

    char buf[128];
    switch (op % 12) {
        case 0:
            (void)VLIBCFileGetKeyValue(kFile, key.c_str(), buf, sizeof buf, op >> 4);
            break;
        case 1:
            (void)VLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), format);
            break;
        case 2:
            (void)VLIBCFileCheckKeyValue(kFile, key.c_str(), value.c_str(), op >> 4);
            break;
        case 3: {
            vexo::SzList list(VLIBCSzListAlloc(0));
            (void)VLIBCFileEnumSection(kFile, list.addr());
            break;
        }
        case 4: {
            vexo::SzHash hash(VLIBCSzHashAlloc(0));
            (void)VLIBCFileGetSection(kFile, section.c_str(), hash.addr());
            break;
        }
        case 5:
            (void)VLIBCFileGetSectionValue(kFile, section.c_str(), key.c_str(), buf, sizeof buf);
            break;
        case 6:
        case 7: {
            vexo::SzHash hash(VLIBCSzHashAlloc(0));
            (void)VLIBCSzHashSetValue(hash.addr(), key.c_str(), value.c_str());
            if (op % 12 == 6) {
                (void)VLIBCFileAddSection(kFile, section.c_str(), hash.get(), format);
            } else {
                (void)VLIBCFileModifySection(kFile, section.c_str(), key.c_str(), hash.get(),
                                             op & 0x10, format);
            }
            break;
        }
        case 8:
            (void)VLIBCFileRemoveSection(kFile, section.c_str());
            break;
        case 9: {
            vexo::SzHash hash(VLIBCSzHashAlloc(0));
            (void)VLIBCFileGetPair(kFile, hash.addr());
            break;
        }
        case 10: {
            vexo::SzHash set(VLIBCSzHashAlloc(0));
            vexo::SzHash remove(VLIBCSzHashAlloc(0));
            (void)VLIBCSzHashSetValue(set.addr(), key.c_str(), value.c_str());
            (void)VLIBCSzHashSetValue(remove.addr(), section.c_str(), "");
            (void)VLIBCFileSetKeys(kFile, set.get(), remove.get(), format);
            break;
        }
        default: {
            vexo::SzList keys(VLIBCSzListAlloc(0));
            (void)VLIBCSzListPush(keys.addr(), key.c_str());
            (void)VLIBCSzListPush(keys.addr(), value.c_str());
            vexo::SzHash hash(VLIBCSzHashAlloc(0));
            (void)VLIBCFileGetKeys(kFile, keys.get(), hash.addr(), section.empty() ? "=" : section.c_str());
            vexo::SzList lines(VLIBCSzListAlloc(0));
            (void)VLIBCFileReadLines(kFile, lines.addr());
            break;
        }
    }
    fuzz::RemoveTree(kFile);
}
