// The clean-up on devsim phones: a PIM backup and a restore run by devsim itself, messages changed in
// between, then the clean-up on the restored phone; `devsim mail` is the second reading of the stores.
#include "tests/support/testkit.h"

#include "helper/mail_cleanup.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/messaging_host.h"
#include "platform/sim/sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace {

using nlohmann::json;
using sim::databases::Property;

class MailEndToEndTest : public vt::test::SimTest, public testing::WithParamInterface<const char*> {
  protected:
    static vt::test::ProgramRun Devsim(const std::vector<std::string>& args) {
        return vt::test::RunCapturing(VT_DEVSIM_PATH, args);
    }
    static json Mail(const std::filesystem::path& image) {
        const vt::test::ProgramRun run = Devsim({"mail", image.string(), "--json"});
        EXPECT_EQ(run.code, 0) << run.err;
        return json::parse(run.out, nullptr, false);
    }
    // The tree without the folders called "__trash".
    static json WithoutTrash(json folder) {
        json kept = json::array();
        for (json& child : folder["folders"])
            if (child["name"] != "__trash") kept.push_back(WithoutTrash(child));
        folder["folders"] = kept;
        return folder;
    }
    static json WithoutTrashAnywhere(json doc) {
        for (json& store : doc["stores"])
            if (!store["root"].is_null()) store["root"] = WithoutTrash(store["root"]);
        return doc;
    }
    static bool HasTrash(const json& folder) {
        if (folder["name"] == "__trash") return true;
        for (const json& child : folder["folders"])
            if (HasTrash(child)) return true;
        return false;
    }
};

// Seed 3's phone keeps a "__trash" that an interrupted clean-up left; seed 1's does not. (Each restore
// takes half a minute of real time: devsim's clock is real and the wipe of each database waits.)
TEST_P(MailEndToEndTest, AfterAPimRestoreTheCleanUpLeavesEveryMessageInItsFolder) {
    const char* seed = GetParam();
    {
        const std::filesystem::path image = work / (std::string("phone") + seed);
        vt::test::ProgramRun made = Devsim({"new", image.string(), "--seed", seed});
        ASSERT_EQ(made.code, 0) << made.err;
        const json before = Mail(image);
        ASSERT_FALSE(before["stores"].empty());
        ASSERT_EQ(HasTrash(before["stores"][0]["root"]), std::string(seed) == "3");
        // What the clean-up's edge cases need on a real phone: a folder of 25 messages, an empty one, one
        // three levels below the IPM subtree, Japanese subjects.
        bool of25 = false, empty = false, japanese = false;
        int deepest = 0;
        std::function<void(const json&, int)> walk = [&](const json& folder, int depth) {
            of25 = of25 || folder["messages"].size() == 25;
            empty = empty || (folder["messages"].empty() && folder["kind"] == "generic");
            deepest = std::max(deepest, depth);
            for (const json& m : folder["messages"])
                japanese = japanese || m["subject"].get<std::string>().find("\xE3") != std::string::npos;
            for (const json& child : folder["folders"])
                walk(child, depth + 1);
        };
        walk(before["stores"][0]["root"], 0);
        EXPECT_TRUE(of25 && empty && japanese);
        EXPECT_GE(deepest, 4) << "root, IPM subtree and three levels below it";

        vt::test::ProgramRun backup = Devsim({"job", image.string(), "backup", "--categories", "pim"});
        ASSERT_TRUE(backup.code == 0 || backup.code == 3) << backup.out << backup.err;

        // The user moves three messages of the inbox into the drafts and deletes a fourth.
        Boot(image);
        const json& ipm = before["stores"][0]["root"]["folders"][0];
        ASSERT_EQ(ipm["kind"], "ipm-subtree");
        const uint32_t inbox = ipm["folders"][0]["key"], drafts = ipm["folders"][2]["key"];
        auto records = sim::databases::ListRecords(sim::messaging::kVolume, sim::messaging::kMessages);
        ASSERT_TRUE(records);
        std::vector<sim::databases::RecordChange> changes;
        for (const auto& r : *records) {
            if (changes.size() == 4) break;
            std::vector<Property> properties = r.properties;
            bool inInbox = false;
            for (Property& p : properties)
                if (HIWORD(p.propid) == sim::messaging::kMessageFolder && p.number == inbox) {
                    inInbox = true;
                    p = Property::UI4(sim::messaging::kMessageFolder, drafts);
                }
            if (inInbox) changes.push_back({r.oid, changes.size() == 3, properties});
        }
        ASSERT_EQ(changes.size(), 4u);
        std::string error;
        ASSERT_TRUE(sim::databases::ChangeRecords(sim::messaging::kVolume, sim::messaging::kMessages, changes,
                                                  &error))
            << error;
        sim::Shutdown();
        ASSERT_NE(Mail(image), before);

        vt::test::ProgramRun restore = Devsim({"job", image.string(), "restore"});
        ASSERT_TRUE(restore.code == 0 || restore.code == 3) << restore.out << restore.err;

        Boot(image);
        EXPECT_EQ(MailCleanupWorker(nullptr), 0u);
        EXPECT_EQ(sim::messaging::LiveObjects(), 0u);
        EXPECT_EQ(sim::messaging::LiveBuffers(), 0u);
        sim::Shutdown();

        const json after = Mail(image);
        EXPECT_EQ(after, WithoutTrashAnywhere(before));
        for (const json& store : after["stores"])
            EXPECT_FALSE(HasTrash(store["root"]));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MailEndToEndTest, testing::Values("1", "3"));

} // namespace
