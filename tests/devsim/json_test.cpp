// devsim's --json output read with a JSON parser and compared with a second reading of the image: its host
// folders and device.json, and the platform's own registry calls; --version and the help's pointers to
// the pages, for devsim and bk1 both.
#include "tests/support/testkit.h"

#include "platform/registry.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/messaging_host.h"
#include "platform/sim/sim.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;

// Runs devsim as a separate program and captures its output, so a test sees only the exit code and
// text that a caller of the tool would see.
vt::test::ProgramRun Devsim(const std::vector<std::string>& args) {
    return vt::test::RunCapturing(VT_DEVSIM_PATH, args);
}

nlohmann::json Json(const vt::test::ProgramRun& run) {
    // With exceptions turned off, text that isn't JSON gives a discarded value instead of a throw.
    // The check below then fails with the raw output in the report, but the document is still
    // returned to the caller.
    const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << run.out;
    return doc;
}

// Last-write time of a host file in 100 ns units since 1601, as the phone counts it.
uint64_t HostTicks(const fs::path& path) {
    struct stat st {};
    // lstat reads a symbolic link itself and doesn't follow it. A path that can't be read gives 0.
    if (lstat(path.c_str(), &st) != 0) return 0;
    // One second is 10,000,000 units, and nanoseconds are divided by 100 with the rest dropped, so
    // 250 ns counts as 2. The last term moves the start from the host's 1970 to 1601.
    return uint64_t(st.st_mtim.tv_sec) * 10000000ull + uint64_t(st.st_mtim.tv_nsec) / 100 +
           116444736000000000ull;
}

// Gives two lower-case digits for each byte with no separators, so the bytes 16, 0 become "1000".
// The comparison with devsim's "hex" field is of exact text, so case and padding matter.
std::string Hex(const vt::test::Bytes& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Gives each test a fresh image made by devsim itself. The tests run devsim on it as a separate
// process and then read the same image another way: through its host folders, through device.json,
// or by booting it inside the test process.
class DevsimJsonTest : public vt::test::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        image = work / "phone";
        made = Devsim({"new", image.string(), "--model", "MV310KA", "--seed", "9", "--json"});
        // A fatal failure here makes googletest skip the test body, so no test runs on an image
        // that wasn't made.
        ASSERT_EQ(made.code, 0) << made.err;
    }
    fs::path image;
    // The output of the "new" run is kept so that its JSON can be tested without making a second
    // image.
    vt::test::ProgramRun made;
};

TEST_F(DevsimJsonTest, NewSaysWhatItMadeAsDeviceJsonAndTheStoreHoldIt) {
    const nlohmann::json doc = Json(made);
    std::ifstream in(image / "device.json");
    const nlohmann::json device = nlohmann::json::parse(in);
    EXPECT_EQ(doc["image"], image.string());
    EXPECT_EQ(doc["model"], "MV310KA");
    EXPECT_EQ(doc["seed"], 9);
    // The maker isn't fixed by the test. It is taken from the output, and device.json must hold
    // maker, one space and model as a single string.
    EXPECT_EQ(device["oemInfo"], doc["maker"].get<std::string>() + " " + doc["model"].get<std::string>());
    // These are lower bounds only, so the contents of a new image can grow or shrink without
    // changing the test.
    EXPECT_GT(doc["files"].get<int>(), 10);
    EXPECT_GT(doc["keys"].get<int>(), 10);
    EXPECT_GT(doc["records"].get<int>(), 10);
}

TEST_F(DevsimJsonTest, LsListsEachEntryAsTheHostFolderHoldsIt) {
    const vt::test::ProgramRun run = Devsim({"ls", image.string(), "\\My Documents", "-r", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json entries = Json(run);
    ASSERT_TRUE(entries.is_array());
    size_t hostEntries = 0;
    // The iterator doesn't yield the folder it starts from, so the count matches only if ls leaves
    // out "\My Documents" itself and lists everything below it.
    for (const auto& e : fs::recursive_directory_iterator(image / "store" / "My Documents")) {
        (void)e;
        hostEntries++;
    }
    // The count shows entries that ls left out, while the loop below shows listed paths that the
    // host folder doesn't have.
    EXPECT_EQ(entries.size(), hostEntries);
    for (const auto& e : entries) {
        const fs::path host = vt::test::HostPathIn(image, sim::FromUtf8(e["path"].get<std::string>()));
        ASSERT_TRUE(fs::exists(host)) << e.dump();
        EXPECT_EQ(e["folder"], fs::is_directory(host)) << e.dump();
        // The folder flag and the directory attribute are separate fields of the output and must
        // agree with each other as well as with the host.
        EXPECT_EQ((e["attributes"].get<uint32_t>() & FILE_ATTRIBUTE_DIRECTORY) != 0, e["folder"]) << e.dump();
        // Size and time are compared for files only; a folder's are not checked.
        if (!fs::is_directory(host)) {
            EXPECT_EQ(e["size"], fs::file_size(host)) << e.dump();
            EXPECT_EQ(e["lastWriteTicks"], HostTicks(host)) << e.dump();
        }
    }
    // One file alone is an array of one.
    const nlohmann::json one = Json(Devsim({"ls", image.string(), entries.back()["path"], "--json"}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], entries.back());
    EXPECT_EQ(Devsim({"ls", image.string(), "\\No Such Folder", "--json"}).code, 1);
}

TEST_F(DevsimJsonTest, RegHoldsEachValueTheRegistryCallsRead) {
    const vt::test::ProgramRun run = Devsim({"reg", image.string(), "HKCU\\ControlPanel", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json doc = Json(run);
    // Devsim has already exited here. From this point the image is booted in the test process, so
    // the registry calls below read the same image that the JSON describes.
    Boot(image);
    size_t values = 0;
    for (const auto& key : doc["keys"]) {
        const std::string path = key["path"];
        ASSERT_TRUE(path.starts_with("HKEY_CURRENT_USER\\ControlPanel")) << path;
        // The registry call takes the root as a handle, so the root's name and its backslash are
        // cut off: "HKEY_CURRENT_USER\ControlPanel" becomes "ControlPanel".
        const std::u16string below = sim::FromUtf8(path.substr(std::string("HKEY_CURRENT_USER\\").size()));
        for (const auto& v : key["values"]) {
            values++;
            const auto read = vt::test::ReadRegistryValue(HKEY_CURRENT_USER, below,
                                                          sim::FromUtf8(v["name"].get<std::string>()));
            ASSERT_TRUE(read) << path << " " << v.dump();
            EXPECT_EQ(v["type"], read->type) << v.dump();
            EXPECT_EQ(v["hex"], Hex(read->data)) << v.dump();
            if (read->type == REG_DWORD) {
                // The four bytes are put together lowest first, so 10 00 00 00 in hex is 16. The
                // top byte is widened to unsigned before the shift, because shifting a byte of
                // 0x80 or more by 24 would not fit a signed int.
                EXPECT_EQ(v["value"], uint32_t(read->data[0] | read->data[1] << 8 | read->data[2] << 16 |
                                               uint32_t(read->data[3]) << 24));
            }
        }
    }
    // Without this, a listing with no keys or values would pass, as the loops above would check
    // nothing.
    EXPECT_GT(values, 3u);
    // The in-process boot is ended before devsim is run on the same image again.
    sim::Shutdown();
    EXPECT_EQ(Devsim({"reg", image.string(), "HKCU\\No\\Such\\Key", "--json"}).code, 1);
}

TEST_F(DevsimJsonTest, EditSaysWhatEachChangeDid) {
    // The first change is meant to fail because its file doesn't exist. The two after it show that
    // a failed change doesn't stop the rest, though the run as a whole still ends with 1.
    const vt::test::ProgramRun run =
        Devsim({"edit", image.string(), "--rm", "\\not there.txt", "--write", "\\My Documents\\json.txt",
                "written", "--set-dword", "HKCU\\JsonTest", "N", "0x10", "--json"});
    EXPECT_EQ(run.code, 1);
    const nlohmann::json doc = Json(run);
    EXPECT_EQ(doc["exitCode"], 1);
    ASSERT_EQ(doc["changes"].size(), 3u);
    EXPECT_EQ(doc["changes"][0]["change"], "delete-file");
    EXPECT_EQ(doc["changes"][0]["done"], false);
    // A change that failed carries its reason as text, next to "done" being false.
    EXPECT_TRUE(doc["changes"][0]["error"].is_string());
    EXPECT_EQ(doc["changes"][1]["done"], true);
    EXPECT_EQ(vt::test::ReadHost(image / "store" / "My Documents" / "json.txt"), "written");
    // The value was given as the text "0x10", so 16 here shows that the prefix is read as
    // hexadecimal and that the JSON holds a number.
    EXPECT_EQ(doc["changes"][2]["value"], 16);
    Boot(image);
    const auto value = vt::test::ReadRegistryValue(HKEY_CURRENT_USER, u"JsonTest", u"N");
    ASSERT_TRUE(value);
    // The stored DWORD has its lowest byte first, so 16 is the bytes 16, 0, 0, 0.
    EXPECT_EQ(value->data, (vt::test::Bytes{16, 0, 0, 0}));
}

// The stores' records of "\cemail.vol", read through the database layer rather than the messaging calls
// that devsim's listing uses.
struct MailRecords {
    struct Folder {
        // A folder at the top of a store has parent 0, which is what the walk in the mail test
        // expects of each root.
        uint64_t store = 0, parent = 0;
        std::string name;
    };
    struct Message {
        uint64_t folder = 0;
        std::string subject;
    };
    std::map<uint64_t, std::string> stores;
    std::map<uint64_t, Folder> folders;
    std::map<uint64_t, Message> messages;
};

// A property id holds the number in its upper 16 bits and the value type in the lower 16, so
// 0x00010013 matches id 1 whatever its type. The pointer returned points into the record and lasts
// only as long as the record does; null means the record has no such property.
const sim::databases::Property* Find(const sim::databases::Record& record, WORD id) {
    for (const auto& p : record.properties)
        if ((p.propid >> 16) == id) return &p;
    return nullptr;
}

MailRecords ReadMailRecords() {
    namespace m = sim::messaging;
    MailRecords out;
    // A missing property reads as 0, and in the text reader below as an empty string, so an absent
    // parent looks the same as a top folder.
    auto number = [](const sim::databases::Record& r, WORD id) {
        const auto* p = Find(r, id);
        return p ? p->number : 0;
    };
    auto text = [](const sim::databases::Record& r, WORD id) {
        const auto* p = Find(r, id);
        return p ? sim::ToUtf8(p->text) : std::string();
    };
    // Each listing is held in a local: a range over a member of a temporary optional would dangle.
    const auto stores = sim::databases::ListRecords(m::kVolume, m::kStores);
    const auto folders = sim::databases::ListRecords(m::kVolume, m::kFolders);
    const auto messages = sim::databases::ListRecords(m::kVolume, m::kMessages);
    EXPECT_TRUE(stores && folders && messages);
    // A googletest ASSERT can't be used in a function that returns a value, so the failure is
    // recorded above and the empty result returned here before any listing is dereferenced.
    if (!stores || !folders || !messages) return out;
    for (const auto& r : *stores)
        out.stores[number(r, m::kStoreKey)] = text(r, m::kStoreName);
    for (const auto& r : *folders)
        out.folders[number(r, m::kFolderKey)] = {number(r, m::kFolderStore), number(r, m::kFolderParent),
                                                 text(r, m::kFolderName)};
    // The maps are filled by key, so two records with the same key would leave one entry, and the
    // sizes compared later count distinct keys.
    for (const auto& r : *messages)
        out.messages[number(r, m::kMessageKey)] = {number(r, m::kMessageFolder), text(r, m::kMessageSubject)};
    return out;
}

TEST_F(DevsimJsonTest, MailHoldsEachStoreFolderAndMessageOfTheMailVolume) {
    const vt::test::ProgramRun run = Devsim({"mail", image.string(), "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json doc = Json(run);
    Boot(image);
    const MailRecords records = ReadMailRecords();
    // The records were copied into plain maps and strings, so they can still be used after the
    // shutdown.
    sim::Shutdown();
    ASSERT_FALSE(records.messages.empty());

    size_t folders = 0, messages = 0;
    // A std::function is used because the lambda has to call itself by name. It carries down the
    // store and parent that each folder's record must name.
    std::function<void(const nlohmann::json&, uint64_t, uint64_t)> walk =
        [&](const nlohmann::json& folder, uint64_t store, uint64_t parent) {
            const uint64_t key = folder["key"];
            // An ASSERT in here leaves only this call of the lambda, not the test. The folders
            // skipped that way also make the totals at the end fall short.
            ASSERT_TRUE(records.folders.count(key)) << folder["name"];
            const MailRecords::Folder& record = records.folders.at(key);
            EXPECT_EQ(folder["name"], record.name);
            EXPECT_EQ(record.store, store) << record.name;
            EXPECT_EQ(record.parent, parent) << record.name;
            folders++;
            for (const auto& message : folder["messages"]) {
                const uint64_t messageKey = message["key"];
                ASSERT_TRUE(records.messages.count(messageKey)) << message.dump();
                EXPECT_EQ(records.messages.at(messageKey).folder, key) << message.dump();
                EXPECT_EQ(message["subject"], records.messages.at(messageKey).subject);
                messages++;
            }
            // Child folders stay in the same store, and this folder's key becomes the parent
            // expected of them.
            for (const auto& child : folder["folders"])
                walk(child, store, key);
        };
    ASSERT_EQ(doc["stores"].size(), records.stores.size());
    for (const auto& store : doc["stores"]) {
        const uint64_t key = store["key"];
        ASSERT_TRUE(records.stores.count(key));
        EXPECT_EQ(store["name"], records.stores.at(key));
        walk(store["root"], key, 0);
    }
    // Every folder and message of the volume is listed once, in the folder its record names.
    EXPECT_EQ(folders, records.folders.size());
    EXPECT_EQ(messages, records.messages.size());
}

TEST_F(DevsimJsonTest, PsListsTheProcessesOfDeviceJson) {
    const vt::test::ProgramRun run = Devsim({"ps", image.string(), "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json doc = Json(run);
    std::ifstream in(image / "device.json");
    const nlohmann::json device = nlohmann::json::parse(in);
    ASSERT_EQ(doc["processes"].size(), device["processes"].size());
    // Entries are compared by position, so ps must keep the order of device.json as well as its
    // contents.
    for (size_t i = 0; i < device["processes"].size(); i++) {
        const nlohmann::json& listed = doc["processes"][i];
        const nlohmann::json& configured = device["processes"][i];
        EXPECT_EQ(listed["name"], configured["name"]);
        EXPECT_EQ(listed["id"], configured["id"]);
        // The kind may be left out of device.json, and ps must then report "system".
        EXPECT_EQ(listed["kind"], configured.value("kind", "system")) << configured.dump();
    }
}

TEST(ToolsHelpTest, BothToolsHaveAVersionAndEachCommandsHelpNamesItsPage) {
    for (const char* tool : {VT_DEVSIM_PATH, VT_BK1_PATH}) {
        const vt::test::ProgramRun run = vt::test::RunCapturing(tool, {"--version"});
        EXPECT_EQ(run.code, 0) << tool;
        const std::string name = fs::path(tool).filename().string();
        // The expected name comes from the program's own file name, so a renamed binary must print
        // its new name followed by a space.
        EXPECT_TRUE(run.out.starts_with(name + " ")) << run.out;
        // Only the presence of some digit is required, so a new version number doesn't break the
        // test.
        EXPECT_NE(run.out.find_first_of("0123456789"), std::string::npos) << run.out;
    }
    // Each row pairs a command with the page its help must mention. A new command is covered only
    // once it has a row here.
    const struct {
        const char* tool;
        const char* command;
        const char* page;
    } cases[] = {
        {VT_DEVSIM_PATH, "new", "IMAGE.md"},       {VT_DEVSIM_PATH, "ls", "IMAGE.md"},
        {VT_DEVSIM_PATH, "reg", "IMAGE.md"},       {VT_DEVSIM_PATH, "db", "IMAGE.md"},
        {VT_DEVSIM_PATH, "job", "JOBS.md"},        {VT_DEVSIM_PATH, "boot", "JOBS.md"},
        {VT_DEVSIM_PATH, "edit", "JOBS.md"},       {VT_DEVSIM_PATH, "run", "JOBS.md"},
        {VT_DEVSIM_PATH, "backups", "JOBS.md"},    {VT_DEVSIM_PATH, "mail", "IMAGE.md"},
        {VT_DEVSIM_PATH, "ps", "IMAGE.md"},        {VT_BK1_PATH, "info", "bk1/README.md"},
        {VT_BK1_PATH, "check", "bk1/README.md"},   {VT_BK1_PATH, "ls", "bk1/README.md"},
        {VT_BK1_PATH, "extract", "bk1/README.md"}, {VT_BK1_PATH, "reg", "bk1/README.md"},
        {VT_BK1_PATH, "db", "bk1/README.md"},      {VT_BK1_PATH, "diff", "bk1/README.md"},
    };
    for (const auto& c : cases) {
        const vt::test::ProgramRun run = vt::test::RunCapturing(c.tool, {c.command, "--help"});
        EXPECT_EQ(run.code, 0) << c.command;
        EXPECT_NE(run.out.find(c.page), std::string::npos) << c.command << "\n" << run.out;
        // The heading is required in the help of each command listed, so the exit codes can be
        // found without opening the page.
        EXPECT_NE(run.out.find("Exit codes"), std::string::npos) << c.command << "\n" << run.out;
    }
    // diff's own codes.
    EXPECT_NE(vt::test::RunCapturing(VT_BK1_PATH, {"diff", "--help"}).out.find("0 equal, 1 they differ"),
              std::string::npos);
}

} // namespace
