// The simulated messaging calls: folder creation and deletion by the platform's rules, moves that keep a
// message's identity, tables as snapshots, and records of "\cemail.vol" as the one place the stores live.
#include "tests/support/testkit.h"

#include "platform/messaging.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/messaging_host.h"
#include "platform/sim/sim.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each test starts logged on, with store 1 and its IPM subtree folder open, and has to release
// whatever else it opens: TearDown counts live objects and buffers, so one forgotten Release or
// MAPIFreeBuffer fails the test.
class MessagingTest : public vt::test::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        std::string error;
        ASSERT_TRUE(sim::messaging::CreateDatabases(&error)) << error;
        // Store 1: root 100, IPM subtree 101 with "受信トレイ" (102, 3 messages) holding "仕事" (103, empty).
        ASSERT_TRUE(sim::messaging::AddStore({1, u"ActiveSync", 100, 101}, &error)) << error;
        ASSERT_TRUE(sim::messaging::AddFolder({102, 1, 101, u"受信トレイ"}, &error)) << error;
        ASSERT_TRUE(sim::messaging::AddFolder({103, 1, 102, u"仕事"}, &error)) << error;
        ASSERT_TRUE(sim::messaging::AddMessages(102, 1000, 3, u"件名", &error)) << error;
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        // OpenStore goes through session_ and OpenFolder through store_, so the order is fixed. A
        // failed ASSERT here ends SetUp and keeps the test body from running on null pointers.
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session_), S_OK);
        ASSERT_NE(session_, nullptr);
        store_ = OpenStore();
        ipm_ = OpenFolder(101);
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped early, hence the null checks. The counts are read
        // after these releases and MAPIUninitialize, so the fixture's own objects are not taken
        // for leaks.
        if (ipm_) ipm_->Release();
        if (store_) store_->Release();
        if (session_) session_->Release();
        MAPIUninitialize();
        EXPECT_EQ(sim::messaging::LiveObjects(), 0u);
        EXPECT_EQ(sim::messaging::LiveBuffers(), 0u);
        ImageTest::TearDown();
    }

    // Entry identifiers as the layer spells them: "VTMS", kind, store key, object key.
    static std::vector<uint8_t> Id(uint32_t kind, uint32_t key) {
        // Four letters and three 32-bit numbers, lowest byte first, make the 16 bytes that the
        // callers pass as the size. The store key is fixed at 1: Id(2, 101) ends in 02 00 00 00,
        // 01 00 00 00, 65 00 00 00.
        std::vector<uint8_t> id = {'V', 'T', 'M', 'S'};
        for (uint32_t v : {kind, 1u, key})
            for (int i = 0; i < 4; ++i)
                id.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return id;
    }
    IMsgStore* OpenStore() {
        std::vector<uint8_t> id = Id(1, 1);
        IMsgStore* store = nullptr;
        EXPECT_EQ(session_->OpenMsgStore(0, 16, reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0, &store),
                  S_OK);
        return store;
    }
    // The caller owns the returned reference. The cast from IUnknown relies on the object being a
    // folder, which the check of the type just before it confirms.
    IMAPIFolder* OpenFolder(uint32_t key) {
        std::vector<uint8_t> id = Id(2, key);
        ULONG type = 0;
        IUnknown* object = nullptr;
        EXPECT_EQ(store_->OpenEntry(16, reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0, &type, &object),
                  S_OK);
        EXPECT_EQ(type, MAPI_FOLDER);
        return static_cast<IMAPIFolder*>(object);
    }
    HRESULT Delete(IMAPIFolder* parent, uint32_t key, ULONG flags) {
        std::vector<uint8_t> id = Id(2, key);
        return parent->DeleteFolder(16, reinterpret_cast<LPENTRYID>(id.data()), 0, nullptr, flags);
    }
    // Asks the folder itself for its message count through GetProps. The number is copied out
    // before the buffer is freed, and a null result counts as 0.
    static ULONG Count(IMAPIFolder* folder) {
        SizedSPropTagArray(1, tags) = {1, {PR_CONTENT_COUNT}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        EXPECT_EQ(folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &count, &values),
                  S_OK);
        const ULONG n = values ? values[0].Value.ul : 0;
        MAPIFreeBuffer(values);
        return n;
    }

    IMAPISession* session_ = nullptr;
    IMsgStore* store_ = nullptr;
    IMAPIFolder* ipm_ = nullptr;
};

TEST_F(MessagingTest, CreateFolderOpensAnExistingNameOnlyWhenAsked) {
    IMAPIFolder* folder = nullptr;
    EXPECT_EQ(ipm_->CreateFolder(0, u"受信トレイ", nullptr, nullptr, MAPI_UNICODE, &folder),
              MAPI_E_COLLISION);
    EXPECT_EQ(folder, nullptr);
    ASSERT_EQ(ipm_->CreateFolder(0, u"受信トレイ", nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &folder),
              S_OK);
    EXPECT_EQ(Count(folder), 3u) << "not the existing folder";
    folder->Release();
    // The seeded tree has no such folder, so this call creates it even with OPEN_IF_EXISTS. The
    // lower-case call after it must open the same folder and leave the first spelling in the dump.
    ASSERT_EQ(ipm_->CreateFolder(0, u"__TRASH", nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &folder),
              S_OK);
    folder->Release();
    ASSERT_EQ(ipm_->CreateFolder(0, u"__trash", nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &folder),
              S_OK);
    folder->Release();
    EXPECT_NE(sim::messaging::Dump().find("\"__TRASH\" messages 0"), std::string::npos);
    EXPECT_EQ(sim::messaging::Dump().find("__trash"), std::string::npos) << "names are compared without case";
}

TEST_F(MessagingTest, DeleteFolderFollowsThePlatformRules) {
    struct Case {
        const char* what;
        uint32_t parent, target;
        ULONG flags;
        HRESULT result;
    };
    // The rows share one tree and run in order. A refused deletion must change nothing: the third
    // row passes DEL_FOLDERS for 102 and fails on its messages, yet the fourth still finds 103
    // beneath it. The fifth needs the fourth to have succeeded.
    const std::vector<Case> cases = {
        {"not a child of this folder", 101, 103, DEL_FOLDERS | DEL_MESSAGES, MAPI_E_NOT_FOUND},
        {"subfolders without DEL_FOLDERS", 101, 102, DEL_MESSAGES, MAPI_E_HAS_FOLDERS},
        {"messages without DEL_MESSAGES", 101, 102, DEL_FOLDERS, MAPI_E_HAS_MESSAGES},
        {"an empty folder", 102, 103, 0, S_OK},
        {"once deleted, no more", 102, 103, DEL_FOLDERS, MAPI_E_NOT_FOUND},
    };
    IMAPIFolder* inbox = OpenFolder(102);
    // Opened before the loop, because the fourth row deletes this folder and the checks after the
    // loop need an object that was already open on it.
    IMAPIFolder* work = OpenFolder(103);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Delete(c.parent == 101 ? ipm_ : inbox, c.target, c.flags), c.result);
    }
    // An object open on a deleted folder is still released; its other calls fail.
    IMAPITable* table = nullptr;
    EXPECT_EQ(work->GetContentsTable(MAPI_UNICODE, &table), MAPI_E_OBJECT_DELETED);
    work->Release();
    EXPECT_EQ(Count(inbox), 3u);
    inbox->Release();
}

TEST_F(MessagingTest, MovesKeepTheMessageAndTablesAreSnapshots) {
    IMAPIFolder* inbox = OpenFolder(102);
    IMAPIFolder* work = OpenFolder(103);
    IMAPITable* contents = nullptr;
    ASSERT_EQ(inbox->GetContentsTable(MAPI_UNICODE, &contents), S_OK);
    LPSRowSet rows = nullptr;
    // Reads two of the three rows and leaves the table's position after them, which the later
    // reads depend on.
    ASSERT_EQ(contents->QueryRows(2, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    // These entries point into the memory of the row set, so the rows may be freed only after
    // CopyMessages has used them. The last one claims 3 bytes but has no data.
    SBinary ids[3] = {rows->aRow[0].lpProps[0].Value.bin, rows->aRow[1].lpProps[0].Value.bin, {3, nullptr}};
    ENTRYLIST list = {3, ids};
    // The third entry names nothing: the others move, and the call says it did not do all.
    EXPECT_EQ(inbox->CopyMessages(&list, nullptr, work, 0, nullptr, MESSAGE_MOVE), MAPI_W_PARTIAL_COMPLETION);
    EXPECT_EQ(Count(inbox), 1u);
    EXPECT_EQ(Count(work), 2u);
    FreeProws(rows);
    // The table still reads the row that was there when it was opened.
    ASSERT_EQ(contents->QueryRows(10, 0, &rows), S_OK);
    EXPECT_EQ(rows->cRows, 1u);
    FreeProws(rows);
    ASSERT_EQ(contents->QueryRows(10, 0, &rows), S_OK);
    EXPECT_EQ(rows->cRows, 0u);
    FreeProws(rows);
    contents->Release();
    EXPECT_NE(sim::messaging::Dump().find("message 1000 \"件名 1\""), std::string::npos);
    inbox->Release();
    work->Release();
}

} // namespace
