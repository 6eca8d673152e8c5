// The pre-check's texts: the release's string table is made from the input, a text is looked up
// in it and its placeholders filled with arguments, and the result is written to the verdict file
// (the table ships with the release and can hold any key, any "%" sequence and any length).
//
// Input: the mode byte (fuzz::TakeMode). Structured: the size byte pair, a byte with the number
// of arguments (0-3), the key line, the arguments (lines), then the table's bytes. Raw: the rest is
// the table; the choice picks the key (bits 0-1, of kKeys) and the number of arguments (bits 2-3),
// the arguments are "A", "BB" and "CCC", the size 512.
#include <iterator>
#include <string>

#include "fuzz_target.h"
#include "updater/precheck/precheck.h"

namespace {

constexpr const char* kDir = "/volume1/@autoupdate";
// The raw mode's keys.
constexpr const char* kKeys[] = {"percent", "must_read_description_short", "not_supported_pkg_for_vha",
                                 "update_to_new_reelvane"};

// A filled text is cut to fit cb bytes with its NUL, and never longer than its template with every
// argument put in.
void CheckFilled(const std::string& out, std::string_view tmpl, size_t argBytes, size_t cb) {
    if ((cb > 0 && out.size() >= cb) || out.size() > tmpl.size() + argBytes) __builtin_trap();
    if (tmpl.find('%') == std::string_view::npos &&
        tmpl.substr(0, out.size()) != std::string_view(out)) {
        __builtin_trap();
    }
}

}  // namespace

FUZZ_INIT(precheck_text) { fuzz::EnterSandbox(); }

FUZZ_TARGET(precheck_text) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    const size_t cb = mode.raw ? 512 : in.Int<uint16_t>() % 9000;
    const int nArgs = (mode.raw ? mode.choice >> 2 : in.Byte()) % 4;
    const std::string key = mode.raw ? kKeys[mode.choice % std::size(kKeys)] : in.Line();
    const std::string a = mode.raw ? "A" : in.Line();
    const std::string b = mode.raw ? "BB" : in.Line();
    const std::string c = mode.raw ? "CCC" : in.Line();
    updt::precheck::Context ctx;
    ctx.dir = kDir;
    ctx.strings = ctx.dir + "/texts/enu/strings";
    fuzz::PutFile(ctx.strings, in.Rest());

    const std::string text = updt::precheck::Text(ctx, key.c_str(), cb);
    if (cb > 0 && text.size() >= cb) __builtin_trap();
    std::string out;
    switch (nArgs) {
        case 0:
            out = updt::precheck::FillTemplate(text, {}, cb);
            CheckFilled(out, text, 0, cb);
            break;
        case 1:
            out = updt::precheck::FillTemplate(text, {a}, cb);
            CheckFilled(out, text, a.size(), cb);
            break;
        case 2:
            out = updt::precheck::FillTemplate(text, {a, b}, cb);
            CheckFilled(out, text, a.size() + b.size(), cb);
            break;
        default:
            out = updt::precheck::FillTemplate(text, {a, b, c}, cb);
            CheckFilled(out, text, a.size() + b.size() + c.size(), cb);
            break;
    }
    updt::precheck::Block(out);
    fuzz::RemoveTree("/volume1");
    fuzz::RemoveTree(UPDT_PRECHECK_RESULT);
}
