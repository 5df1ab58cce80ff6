// Opening an image: every field of device.json and every state file is checked at boot, and a damaged
// image is refused with a line that names the field or file, never booted with a default in its place.
#include "tests/support/testkit.h"

namespace {

namespace fs = std::filesystem;
using vt::test::ReadHost;
using vt::test::WriteHost;

// The tests clone the template into a folder under work, alter the clone and then call sim::Boot
// themselves, because the damage has to be in place before the boot reads the image.
class ImageCheckTest : public vt::test::SimTest {};

// Parsing throws on malformed text, so this works while device.json is still well-formed; cases
// that need broken text write it with Host instead.
nlohmann::json Device(const fs::path& image) {
    return nlohmann::json::parse(ReadHost(image / "device.json"));
}
void SetDevice(const fs::path& image, const nlohmann::json& device) {
    WriteHost(image / "device.json", device.dump(2));
}
// Sets the field at `pointer` ("/memory/availPhys") to `value`.
std::function<void(const fs::path&)> Field(const char* pointer, nlohmann::json value) {
    // The captures are copies because the returned function runs after Field has returned. For
    // `pointer` that copies just the address, so its text must outlive the case, as a string
    // literal does.
    return [=](const fs::path& image) {
        nlohmann::json device = Device(image);
        // Assigning through a JSON pointer creates a member that is not there yet, so a field such
        // as "/rom" can be set whether or not the template has it.
        device[nlohmann::json::json_pointer(pointer)] = value;
        SetDevice(image, device);
    };
}
// Removes one field: "/store/capacity" splits into the parent "/store" and the key "capacity",
// which is then erased from that parent. The parent must be an object, since erasing by key from
// another kind of value throws.
std::function<void(const fs::path&)> Without(const char* pointer) {
    return [=](const fs::path& image) {
        nlohmann::json device = Device(image);
        nlohmann::json::json_pointer at(pointer);
        device[at.parent_pointer()].erase(at.back());
        SetDevice(image, device);
    };
}
// Replaces a file's raw bytes, with `file` relative to the image folder, so the content need not
// be JSON.
std::function<void(const fs::path&)> Host(const char* file, std::string bytes) {
    return [=](const fs::path& image) { WriteHost(image / file, bytes); };
}

// Runs a table of cases, each on its own clone of the template: damage it, try to boot, then
// compare the outcome with the case's error text.
TEST_F(ImageCheckTest, ADamagedImageIsRefusedNamingTheFieldOrFile) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        // Matched as a substring of the reported error, so a case may give just the start, such as
        // "state/clock.json: ", and leave the detail open.
        std::string error; // empty: the image boots
    };
    // The access letters "rx" are the bad part, as x is not accepted. The extra braces make
    // openFiles an array holding one object, which is why the expected error says openFiles[0].
    const nlohmann::json process = {{"name", "filesys.exe"},
                                    {"openFiles", {{{"path", "\\x"}, {"access", "rx"}}}}};
    // This is 2^64 - 1. Read as a signed 64-bit number it would turn into -1, so the error has to
    // repeat these exact digits.
    const std::string u64max = "18446744073709551615";
    const Case kCases[] = {
        {"sound", [](const fs::path&) {}, ""},
        {"unknown keys and optional fields left out",
         [](const fs::path& image) {
             nlohmann::json device = Device(image);
             device.erase("oemInfo");
             device.erase("memory");
             device.erase("processes");
             device["notes"] = {1, 2};
             SetDevice(image, device);
         },
         ""},
        {"no card, so no card capacity or folder",
         [](const fs::path& image) {
             // Assigning a new card object drops capacity and folder along with the old one, and
             // the folder itself is deleted below. With present false, neither may be demanded at
             // boot.
             nlohmann::json device = Device(image);
             device["card"] = {{"present", false}};
             SetDevice(image, device);
             fs::remove_all(image / "card");
         },
         ""},
        {"largest figures",
         [](const fs::path& image) {
             // Field returns a function, which is applied to the image at once. Both values are
             // the inclusive tops of their ranges: 2^32 - 1 for availPhys and 2^40, or
             // 1099511627776, for the capacity. A later case adds 1 to that capacity and must be
             // refused.
             Field("/memory/availPhys", 4294967295u)(image);
             Field("/card/capacity", 1ull << 40)(image);
         },
         ""},

        {"device.json missing", [](const fs::path& image) { fs::remove(image / "device.json"); },
         "device.json: missing"},
        {"device.json a folder",
         [](const fs::path& image) {
             // The file has to go first, since a folder cannot be created under a name that a file
             // still holds.
             fs::remove(image / "device.json");
             fs::create_directory(image / "device.json");
         },
         "device.json: not a file"},
        {"not JSON", Host("device.json", "{\"format\": 1,"), "device.json: not JSON"},
        {"not an object", Host("device.json", "[1]"), "device.json: not a JSON object"},

        {"string field", Field("/oemInfo", 5), "device.json: oemInfo: expected a string, got 5"},
        {"number field", Field("/memory/availPhys", "x"),
         "device.json: memory.availPhys: expected a whole number from 0 to 4294967295, got \"x\""},
        {"boolean field", Field("/card/present", "yes"),
         "device.json: card.present: expected true or false, got \"yes\""},
        {"object field", Field("/memory", 5), "device.json: memory: expected an object, got 5"},
        {"array field", Field("/processes", nlohmann::json::object()),
         "device.json: processes: expected an array, got {}"},
        {"array element", Field("/memoryVolumes", {"\\a.vol", 7}),
         "device.json: memoryVolumes[1]: expected a string, got 7"},
        {"field of an element", Field("/processes", nlohmann::json::array({process})),
         "device.json: processes[0].openFiles[0].access: expected the letters r and w, got \"rx\""},
        {"ROM bytes", Field("/rom", {{{"address", "0x9CAF4000"}, {"hex", "54 4"}}}),
         "device.json: rom[0].hex: expected pairs of hexadecimal digits"},
        {"ROM address past 32 bits", Field("/rom", {{{"address", "0x19CAF4000"}, {"hex", "54"}}}),
         "device.json: rom[0].address: expected an address from 0 to 0xFFFFFFFF"},
        {"format", Field("/format", 2), "device.json: format: expected the number 1, got 2"},

        {"negative capacity", Field("/store/capacity", -1),
         "device.json: store.capacity: expected a whole number from 0 to 1099511627776, got -1"},
        {"fractional capacity", Field("/card/capacity", 1.5),
         "device.json: card.capacity: expected a whole number from 0 to 1099511627776, got 1.5"},
        {"huge capacity", Field("/store/capacity", 1e30),
         "device.json: store.capacity: expected a whole number from 0 to 1099511627776, got 1e+30"},
        {"empty object", Host("device.json", "{}"), "device.json: format: missing"},
        {"capacity past the largest", Field("/card/capacity", (1ull << 40) + 1),
         "device.json: card.capacity: expected"},
        {"capacity of 64 bits",
         [&](const fs::path& image) {
             // Swaps the number in the text itself. This relies on the template's card capacity
             // being 268435456, nine digits long, and on that being its first occurrence in the
             // dump. If it were not found, replace would throw instead of letting the case run
             // undamaged.
             std::string text = Device(image).dump();
             text.replace(text.find("268435456"), 9, u64max);
             WriteHost(image / "device.json", text);
         },
         "device.json: card.capacity: expected a whole number from 0 to 1099511627776, got " + u64max},
        {"time zone", Field("/timeZoneMinutes", 5000),
         "device.json: timeZoneMinutes: expected a whole number from -1440 to 1440"},

        {"required field missing", Without("/store/capacity"), "device.json: store.capacity: missing"},
        {"card folder missing with a card", Without("/card/folder"), "device.json: card.folder: missing"},

        {"registry missing", [](const fs::path& image) { fs::remove(image / "state/registry.bin"); },
         "state/registry.bin: missing"},
        {"registry truncated",
         [](const fs::path& image) {
             // Dropping a single byte is the smallest truncation, so a check of the file's
             // beginning alone would miss it.
             fs::resize_file(image / "state/registry.bin", fs::file_size(image / "state/registry.bin") - 1);
         },
         "state/registry.bin: damaged"},
        {"registry garbage", Host("state/registry.bin", "VTREG001 but nothing a registry holds"),
         "state/registry.bin: damaged"},
        {"files state garbage", Host("state/files.json", "{\"files\": 7}"), "state/files.json: "},
        {"files state not JSON", Host("state/files.json", "\x01\x02"), "state/files.json: not a JSON object"},
        {"clock garbage", Host("state/clock.json", "{\"deltaMs\": \"soon\"}"), "state/clock.json: "},
        {"clock not JSON", Host("state/clock.json", "deltaMs=5"), "state/clock.json: "},
        {"memory volume state garbage",
         [](const fs::path& image) {
             // The volume has to be listed in device.json as well, so that the state file written
             // below belongs to a volume this image declares.
             Field("/memoryVolumes", nlohmann::json::array({"\\mem.vol"}))(image);
             // The hexadecimal UTF-8 bytes of "\mem.vol".
             fs::create_directories(image / "state/volumes");
             WriteHost(image / "state/volumes/5c6d656d2e766f6c.vol", "not a volume");
         },
         "state/volumes/5c6d656d2e766f6c.vol"},
    };
    // Numbers the clones image0, image1 and so on, so the damage from one case cannot reach the
    // next.
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const fs::path image = work / ("image" + std::to_string(n++));
        vt::test::CloneTemplate(image);
        c.damage(image);
        std::string error;
        bool booted = sim::Boot(image, &error);
        if (c.error.empty()) {
            EXPECT_TRUE(booted) << error;
        } else {
            // A refusal must also leave nothing attached, not merely return false. These are
            // EXPECT checks, so one failing case does not keep the later ones from running.
            EXPECT_FALSE(booted);
            EXPECT_FALSE(sim::Attached());
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        // Runs after refused boots too, and stops an image that did boot before the next case
        // boots its own.
        sim::Shutdown();
    }
}

// The clock's and the files' state are written only once something sets them, so an image without them
// is sound; an empty memory volume has no state file until it is first written.
TEST_F(ImageCheckTest, StateFilesThatANewImageLacksAreNotDamage) {
    const fs::path image = work / "image";
    vt::test::CloneTemplate(image);
    // Removing a file that does not exist is not an error for fs::remove, so this holds whether or
    // not the template carries these two files.
    fs::remove(image / "state/clock.json");
    fs::remove(image / "state/files.json");
    nlohmann::json device = Device(image);
    // Declares a volume that has no file under state/volumes. Boot must accept that, whereas a
    // volume file with garbage in it is refused in the test above.
    device["memoryVolumes"] = nlohmann::json::array({"\\fresh.vol"});
    SetDevice(image, device);
    std::string error;
    EXPECT_TRUE(sim::Boot(image, &error)) << error;
    sim::Shutdown();
    // The registry is the exception among the state files: an image without it is refused, so it
    // must still be there after a boot and a shutdown.
    EXPECT_TRUE(fs::exists(image / "state/registry.bin"));
}

} // namespace
