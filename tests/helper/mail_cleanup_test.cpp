// The mail-store clean-up on small message stores built record by record: what it moves (read from the
// store's own request log and listing), what it leaves, and that it gives back every object and block.
#include "tests/support/fault_sweep.h"
#include "tests/support/testkit.h"

#include "helper/mail_cleanup.h"
#include "platform/messaging.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/messaging_host.h"
#include "platform/sim/sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace {

using sim::messaging::FolderListing;
using sim::messaging::MoveRequest;
using sim::messaging::StoreListing;

// A store of key k has its root at 100k and its IPM subtree at 100k + 1; folder f's messages have keys
// from 100f on.
uint32_t RootOf(uint32_t store) {
    return 100 * store;
}
uint32_t IpmOf(uint32_t store) {
    return 100 * store + 1;
}

class MailCleanupTest : public vt::test::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        std::string error;
        ASSERT_TRUE(sim::messaging::CreateDatabases(&error)) << error;
        // The request log must hold only what the test itself causes, since tests compare it as a
        // whole.
        sim::messaging::ClearMoveRequests();
    }
    void TearDown() override {
        // Checked after each test, so every test here also fails on a leaked object or block,
        // whatever else it looks at.
        EXPECT_EQ(sim::messaging::LiveObjects(), 0u) << "an interface object was not released";
        EXPECT_EQ(sim::messaging::LiveBuffers(), 0u) << "a block was not given back";
        ImageTest::TearDown();
    }

    // The slot fixes the root and IPM subtree keys separately from the store's own key, so a store
    // without a key can still have its folders: slot 2 gives 200 and 201 even when key is nullopt.
    void AddStore(std::optional<uint32_t> key, const std::u16string& name, uint32_t slot) {
        std::string error;
        ASSERT_TRUE(sim::messaging::AddStore({key, name, RootOf(slot), IpmOf(slot)}, &error)) << error;
    }
    // Message keys start at 100 times the folder key: folder 102 gets 10200, 10201 and so on, and
    // folder 103 starts at 10300. More than 100 messages in a folder would run into the next
    // folder's range. A kind of nullopt makes a folder without a folder type.
    void AddFolder(uint32_t key, uint32_t store, uint32_t parent, const std::u16string& name,
                   unsigned messages, std::optional<uint16_t> kind = sim::messaging::kKindGeneric) {
        std::string error;
        ASSERT_TRUE(sim::messaging::AddFolder({key, store, parent, name, kind}, &error)) << error;
        ASSERT_TRUE(sim::messaging::AddMessages(key, 100 * key, messages, name, &error)) << error;
    }

    // What MailCleanupWorker does, giving the result of the walk over the stores.
    HRESULT CleanUp() {
        // The session must start as null, because OpenMapiSession refuses a context that already
        // has one.
        CleanupContext context = {nullptr, nullptr, nullptr};
        HRESULT hr = OpenMapiSession(&context);
        // Without a session there is nothing to walk or log off, so the opening result is returned
        // as it is.
        if (context.session == nullptr) return hr;
        hr = CleanupMessageStores(&context);
        // Holds after a failed walk too: the walk has to release and clear both folder pointers
        // itself, because only the session is released below.
        EXPECT_EQ(context.root, nullptr);
        EXPECT_EQ(context.cleanupFolder, nullptr);
        // The session is logged off while the reference is still held, then released, and MAPI is
        // shut down last.
        context.session->Logoff(0, 0, 0);
        context.session->Release();
        MAPIUninitialize();
        return hr;
    }

    // Searches depth first and returns the first match. The pointer leads into the listing passed
    // in, so it is good only as long as that listing lives.
    static const FolderListing* FindFolder(const FolderListing& in,
                                           const std::function<bool(const FolderListing&)>& match) {
        if (match(in)) return &in;
        for (const FolderListing& child : in.folders)
            if (const FolderListing* f = FindFolder(child, match)) return f;
        return nullptr;
    }
    // The folder of that key in any store, as the listing shows it.
    static std::optional<FolderListing> Folder(uint32_t key) {
        // The listing is a temporary that ends with the loop, so the folder found is returned as a
        // copy. Stores without a root are passed over.
        for (const StoreListing& s : sim::messaging::ListStores())
            if (s.root)
                if (const FolderListing* f =
                        FindFolder(*s.root, [&](const FolderListing& x) { return x.key == key; }))
                    return *f;
        return std::nullopt;
    }
    // A missing folder and an empty one both give an empty list, so a test that must tell them
    // apart needs another check, such as TrashFolders.
    static std::vector<uint32_t> MessageKeys(uint32_t folder) {
        std::vector<uint32_t> keys;
        if (auto f = Folder(folder))
            for (const auto& m : f->messages)
                keys.push_back(m.key);
        return keys;
    }
    // Every folder called "__trash" in the stores.
    static int TrashFolders() {
        int count = 0;
        // A std::function, because the lambda has to call itself for the child folders.
        std::function<void(const FolderListing&)> walk = [&](const FolderListing& f) {
            if (f.name == u"__trash") ++count;
            for (const FolderListing& child : f.folders)
                walk(child);
        };
        for (const StoreListing& s : sim::messaging::ListStores())
            if (s.root) walk(*s.root);
        return count;
    }
};

// ---- What moves, and in which requests ------------------------------------------------------------------

TEST_F(MailCleanupTest, MovesEachFolderOutAndBackInRequestsOfAtMostTen) {
    struct Case {
        unsigned messages;
        std::vector<size_t> requests; // each way
    };
    // Ten messages need one full request with no empty one after it, eleven need a second request
    // for the last message, and an empty folder needs none.
    const std::vector<Case> cases = {{0, {}}, {1, {1}}, {10, {10}}, {11, {10, 1}}, {25, {10, 10, 5}}};
    vt::test::ImageCheckpoint empty(image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messages);
        // Each case starts from the empty image, so the folder is always 102 and "__trash" always
        // gets 103.
        empty.Restore();
        AddStore(1, u"ActiveSync", 1);
        const uint32_t key = 102;
        AddFolder(key, 1, IpmOf(1), u"受信トレイ", c.messages);
        const std::string before = sim::messaging::Dump();
        const std::vector<uint32_t> keys = MessageKeys(key);
        // Cleared after the set-up, so the comparison below sees the requests of this case's
        // clean-up alone.
        sim::messaging::ClearMoveRequests();

        EXPECT_EQ(CleanUp(), S_OK);

        // "__trash" is made after the folder, so its key is the next one.
        std::vector<MoveRequest> expected;
        // All requests out come before the first one back. For 11 messages: 102 to 103 with 10,
        // then with 1, then 103 to 102 with 10, then with 1.
        for (size_t n : c.requests)
            expected.push_back({key, key + 1, n});
        for (size_t n : c.requests)
            expected.push_back({key + 1, key, n});
        EXPECT_EQ(sim::messaging::MoveRequests(), expected);
        // The messages must return with the same keys in the same order, not as new copies.
        EXPECT_EQ(MessageKeys(key), keys);
        EXPECT_EQ(TrashFolders(), 0);
        EXPECT_EQ(sim::messaging::Dump(), before);
    }
}

TEST_F(MailCleanupTest, ReachesNestedFoldersAndLeavesFoldersOutsideTheIpmSubtree) {
    AddStore(1, u"ActiveSync", 1);
    AddFolder(102, 1, IpmOf(1), u"受信トレイ", 2);
    AddFolder(103, 1, 102, u"仕事", 3);
    AddFolder(104, 1, 103, u"プロジェクトA", 1);
    AddFolder(105, 1, IpmOf(1), u"アーカイブ", 0);
    // Folder 106 hangs from the root beside the IPM subtree. Its one message would show up in the
    // request log if the walk began at the root.
    AddFolder(106, 1, RootOf(1), u"検索結果", 1, sim::messaging::kKindSearch);
    const std::string before = sim::messaging::Dump();

    EXPECT_EQ(CleanUp(), S_OK);

    // The highest key so far is 106, so the new "__trash" gets 107. A folder's messages go out and
    // come back before the walk turns to the folder below it: 102, then 103, then 104.
    const uint32_t trash = 107;
    EXPECT_EQ(sim::messaging::MoveRequests(), (std::vector<MoveRequest>{{102, trash, 2},
                                                                        {trash, 102, 2},
                                                                        {103, trash, 3},
                                                                        {trash, 103, 3},
                                                                        {104, trash, 1},
                                                                        {trash, 104, 1}}));
    EXPECT_EQ(sim::messaging::Dump(), before);
}

TEST_F(MailCleanupTest, FolderWithoutAFolderTypeIsNotMovedAndTheWalkGoesOn) {
    AddStore(1, u"ActiveSync", 1);
    AddFolder(102, 1, IpmOf(1), u"種類なし", 3, std::nullopt);
    AddFolder(103, 1, IpmOf(1), u"受信トレイ", 2);

    EXPECT_EQ(CleanUp(), S_OK);

    // Nothing is requested for 102, and the result is still S_OK: a missing folder type skips the
    // folder instead of ending the walk. Here "__trash" has key 104.
    EXPECT_EQ(sim::messaging::MoveRequests(), (std::vector<MoveRequest>{{103, 104, 2}, {104, 103, 2}}));
    EXPECT_EQ(MessageKeys(102).size(), 3u);
    EXPECT_EQ(TrashFolders(), 0);
}

// ---- "__trash" ------------------------------------------------------------------------------------------

TEST_F(MailCleanupTest, LeftoverTrashIsReusedAndDeleted) {
    AddStore(1, u"ActiveSync", 1);
    AddFolder(102, 1, IpmOf(1), u"受信トレイ", 3);
    // Placed between the two ordinary folders, so the walk meets it as a child of the IPM subtree
    // and must not treat it as a folder to clean. A newly made one would have key 105.
    AddFolder(103, 1, IpmOf(1), u"__trash", 0);
    AddFolder(104, 1, IpmOf(1), u"送信済みアイテム", 2);

    EXPECT_EQ(CleanUp(), S_OK);

    // No new folder: every request goes through the leftover one.
    EXPECT_EQ(sim::messaging::MoveRequests(),
              (std::vector<MoveRequest>{{102, 103, 3}, {103, 102, 3}, {104, 103, 2}, {103, 104, 2}}));
    EXPECT_EQ(TrashFolders(), 0);
}

TEST_F(MailCleanupTest, MessagesLeftInTrashStayThereAndKeepItFromBeingDeleted) {
    // By an interrupted run: filed into no folder of the walk, and the deletion is refused.
    AddStore(1, u"ActiveSync", 1);
    AddFolder(102, 1, IpmOf(1), u"受信トレイ", 3);
    AddFolder(103, 1, IpmOf(1), u"__trash", 2);
    AddStore(2, u"SMS", 2);
    AddFolder(202, 2, IpmOf(2), u"受信トレイ", 1);

    // The refused deletion becomes the result of the whole walk, which is why the second store is
    // left alone.
    EXPECT_EQ(CleanUp(), MAPI_E_HAS_MESSAGES);

    // Even folder 102 is not moved while "__trash" holds messages from before. Otherwise the log
    // would start with 102 to 103 with 3.
    EXPECT_TRUE(sim::messaging::MoveRequests().empty());
    EXPECT_EQ(MessageKeys(102).size(), 3u);
    EXPECT_THAT(MessageKeys(103), testing::ElementsAre(10300, 10301));
    EXPECT_EQ(TrashFolders(), 1) << "the store after it is not visited";
}

TEST_F(MailCleanupTest, EveryStoreIsCleanedAndLeftWithoutTrash) {
    // One deletion request per store: a repeated one would find no folder and end the walk here.
    AddStore(1, u"ActiveSync", 1);
    AddFolder(102, 1, IpmOf(1), u"受信トレイ", 4);
    AddStore(2, u"SMS", 2);
    AddFolder(202, 2, IpmOf(2), u"受信トレイ", 3);

    EXPECT_EQ(CleanUp(), S_OK);

    const std::vector<MoveRequest> moves = sim::messaging::MoveRequests();
    // Four and three messages each fit in one request, so each store gives one out and one back.
    // Entries 0 and 2 are the ones going out.
    ASSERT_EQ(moves.size(), 4u);
    EXPECT_EQ(moves[0].from, 102u);
    EXPECT_EQ(moves[2].from, 202u);
    EXPECT_EQ(TrashFolders(), 0);
}

TEST_F(MailCleanupTest, StoreWithoutEntryIdentifierEndsTheWalkAfterTheStoresBeforeIt) {
    // The stores table lists stores by name.
    AddStore(1, u"A", 1);
    AddFolder(102, 1, IpmOf(1), u"受信トレイ", 2);
    // The name puts this store between A and C in the table, so one store is cleaned before the
    // failure and one is never reached.
    AddStore(std::nullopt, u"B", 2);
    AddStore(3, u"C", 3);
    AddFolder(302, 3, IpmOf(3), u"受信トレイ", 2);

    EXPECT_EQ(CleanUp(), E_FAIL);

    // Dividing by 100 gives the store: 102 gives 1 and 302 gives 3. One end in store 1 is enough,
    // because this test does not fix the key that "__trash" gets.
    for (const MoveRequest& m : sim::messaging::MoveRequests())
        EXPECT_EQ(m.from / 100 == 1 || m.to / 100 == 1, true) << m.from << " -> " << m.to;
    EXPECT_EQ(sim::messaging::MoveRequests().size(), 2u);
    EXPECT_EQ(TrashFolders(), 0) << "A's is deleted, C's never made";
}

// A move that fails part-way strands its messages in "__trash": no later folder takes them, and the
// store's walk ends at the deletion of "__trash".
TEST_F(MailCleanupTest, MoveFailingPartWayLosesNoMessage) {
    AddStore(1, u"ActiveSync", 1);
    AddFolder(102, 1, IpmOf(1), u"受信トレイ", 25);
    AddFolder(103, 1, IpmOf(1), u"送信済みアイテム", 3);
    // The first request moves 10 of the 25 messages and the second fails, which leaves 15 in
    // folder 102 and 10 in "__trash".
    sim::faults::FailNth("IMAPIFolder::CopyMessages", 2, static_cast<DWORD>(E_FAIL));

    // The result comes from the refused deletion, not from the injected E_FAIL, so the failed move
    // does not end the walk by itself.
    EXPECT_EQ(CleanUp(), MAPI_E_HAS_MESSAGES);

    // The failed request is not in the log, and neither is any request back to 102 or out of 103.
    EXPECT_EQ(sim::messaging::MoveRequests(), (std::vector<MoveRequest>{{102, 104, 10}}));
    EXPECT_EQ(MessageKeys(102).size(), 15u);
    EXPECT_EQ(MessageKeys(103).size(), 3u);
    EXPECT_EQ(MessageKeys(104).size(), 10u);
    EXPECT_EQ(TrashFolders(), 1);
}

// ---- Faults ---------------------------------------------------------------------------------------------

TEST_F(MailCleanupTest, FaultAtAnyMessagingCallEndsTheWorkerSoundlyAndLosesNoMessage) {
    // Twelve messages take two requests each way, and the nested folder, the empty folder and the
    // second store make the same calls come up again at different points of the walk.
    AddStore(1, u"ActiveSync", 1);
    AddFolder(102, 1, IpmOf(1), u"受信トレイ", 12);
    AddFolder(103, 1, 102, u"仕事", 3);
    AddFolder(104, 1, IpmOf(1), u"アーカイブ", 0);
    AddStore(2, u"SMS", 2);
    AddFolder(202, 2, IpmOf(2), u"受信トレイ", 2);
    const std::string before = sim::messaging::Dump();
    // The reference for the check: where each of the 17 messages (12 + 3 + 2) belongs.
    std::map<uint32_t, uint32_t> home; // message -> its folder
    for (uint32_t folder : {102u, 103u, 202u})
        for (uint32_t key : MessageKeys(folder))
            home[key] = folder;
    vt::test::ImageCheckpoint checkpoint(image);
    // Misuses are compared with this starting count, so earlier ones are not blamed on the sweep.
    const size_t misuses = sim::messaging::Misuses();

    vt::test::Sweep sweep;
    sweep.reset = [&] { checkpoint.Restore(); };
    // The worker returns 0 even when it gets no session, so its return value alone would not show
    // a failure. A run counts as good only if the stores are also unchanged.
    sweep.run = [&] { return MailCleanupWorker(nullptr) == 0 && sim::messaging::Dump() == before; };
    sweep.check = [&](const vt::test::FaultRun& run) {
        SCOPED_TRACE(vt::test::Describe(run.fault));
        EXPECT_EQ(sim::messaging::LiveObjects(), 0u) << "an interface object was not released";
        EXPECT_EQ(sim::messaging::LiveBuffers(), 0u) << "a block was not given back";
        EXPECT_EQ(sim::messaging::Misuses(), misuses) << "an object was used after its last release";
        std::map<uint32_t, uint32_t> found;
        std::map<uint32_t, std::u16string> names;
        std::function<void(const FolderListing&)> walk = [&](const FolderListing& f) {
            names[f.key] = f.name;
            // emplace refuses a key it already holds, so a message listed in two folders is caught
            // here.
            for (const auto& m : f.messages)
                EXPECT_TRUE(found.emplace(m.key, f.key).second) << "message " << m.key << " twice";
            for (const FolderListing& child : f.folders)
                walk(child);
        };
        for (const StoreListing& s : sim::messaging::ListStores())
            if (s.root) walk(*s.root);
        for (const auto& [message, folder] : home) {
            ASSERT_TRUE(found.count(message)) << "message " << message << " is lost";
            // After a fault a message may be in its own folder or stranded in "__trash". In any
            // other folder it would be misfiled, which the user could not easily undo.
            if (found[message] != folder) {
                EXPECT_EQ(names[found[message]], u"__trash")
                    << "message " << message << " in folder " << found[message];
            }
        }
    };
    vt::test::SweepOptions options;
    // Picks the messaging calls out of the table of fault points: functions starting with MAPI and
    // interface methods, recognised by "::". A new call named in either way joins the sweep
    // without a change here.
    for (std::string_view operation : sim::faults::kOperations)
        if (operation.starts_with("MAPI") || operation.find("::") != std::string_view::npos)
            options.operations.emplace_back(operation);
    options.errors = {static_cast<DWORD>(E_FAIL), sim::messaging::kNullOutput};
    options.callsPerOperation = 4;
    const vt::test::SweepReport report = vt::test::SweepFaults(sweep, options);
    // Messages are never opened by the clean-up; every other call is.
    EXPECT_EQ(report.NeverReached(), std::vector<std::string>{"IMessage::GetProps"}) << report.Table();
    // At least one fault must make a run fail, otherwise the sweep would pass without having
    // tested anything.
    EXPECT_GT(report.Count(vt::test::FaultOutcome::Failed), 0);
}

// ---- Sessions, entry lists, objects ---------------------------------------------------------------------

TEST_F(MailCleanupTest, NoSessionMeansNothingIsTouchedAndTheWorkerStillEndsWithZero) {
    AddStore(1, u"ActiveSync", 1);
    AddFolder(102, 1, IpmOf(1), u"受信トレイ", 2);
    const std::vector<std::pair<const char*, DWORD>> faults = {{"MAPIInitialize", static_cast<DWORD>(E_FAIL)},
                                                               {"MAPILogonEx", static_cast<DWORD>(E_FAIL)},
                                                               {"MAPILogonEx", sim::messaging::kNullOutput}};
    for (const auto& [operation, error] : faults) {
        SCOPED_TRACE(std::string(operation) + " " + std::to_string(error));
        sim::faults::FailNth(operation, 1, error);
        // The return value is 0 here as after a good run, so the empty request log is what shows
        // that nothing was touched.
        EXPECT_EQ(MailCleanupWorker(nullptr), 0u);
        // A fault that was not used up must not hit the next case.
        sim::faults::Clear();
        EXPECT_TRUE(sim::messaging::MoveRequests().empty());
    }
    // A second logon over one context is refused.
    CleanupContext context = {reinterpret_cast<IMAPISession*>(1), nullptr, nullptr};
    // The session pointer is the bare value 1, not an object, so the refusal has to come before
    // anything is called through it.
    EXPECT_EQ(OpenMapiSession(&context), E_FAIL);
}

TEST_F(MailCleanupTest, EntryListPointsIntoTheRowsAndFailsWithoutMemory) {
    uint8_t ids[3][16] = {{1}, {2}, {3}};
    SPropValue values[3] = {};
    // SRowSet declares its rows as a variable-length array at its end. This struct has the same
    // layout with room for three rows, which is what lets it be cast to LPSRowSet.
    struct {
        ULONG cRows;
        SRow aRow[3];
    } rows = {3, {}};
    for (int i = 0; i < 3; ++i) {
        values[i].ulPropTag = PR_ENTRYID;
        values[i].Value.bin = {16, ids[i]};
        rows.aRow[i] = {0, 1, &values[i]};
    }
    CleanupContext context = {nullptr, nullptr, nullptr};
    LPENTRYLIST list = nullptr;
    ASSERT_EQ(BuildEntryList(&context, reinterpret_cast<LPSRowSet>(&rows), &list), S_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->cValues, 3u);
    // The array of entries starts right behind the ENTRYLIST header in the same block, so the one
    // MAPIFreeBuffer below gives back both.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list->lpbin), reinterpret_cast<uint8_t*>(list) + sizeof(ENTRYLIST));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list->lpbin[i].cb, 16u);
        // The identifiers stay in the caller's rows, so the list must not be used after the rows
        // are freed.
        EXPECT_EQ(list->lpbin[i].lpb, ids[i]) << "copied instead of pointing into the row";
    }
    MAPIFreeBuffer(list);

    for (DWORD error : {static_cast<DWORD>(E_OUTOFMEMORY), sim::messaging::kNullOutput}) {
        sim::faults::FailNth("MAPIAllocateBuffer", 1, error);
        // Starts as a non-null pointer, so the null check below proves that BuildEntryList clears
        // its output on failure.
        list = reinterpret_cast<LPENTRYLIST>(&rows);
        // Both faults must give the same result: an allocation that reports no error but yields no
        // block still counts as out of memory.
        EXPECT_EQ(BuildEntryList(&context, reinterpret_cast<LPSRowSet>(&rows), &list), E_OUTOFMEMORY);
        EXPECT_EQ(list, nullptr);
        sim::faults::Clear();
    }
}

TEST_F(MailCleanupTest, UseAfterTheLastReleaseIsCaughtNotFollowed) {
    const size_t before = sim::messaging::Misuses();
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    IMAPISession* session = nullptr;
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session), S_OK);
    EXPECT_EQ(sim::messaging::LiveObjects(), 1u);
    // The count reaches zero here. The pointer is kept on purpose for the calls that follow.
    EXPECT_EQ(session->Release(), 0u);
    EXPECT_EQ(sim::messaging::LiveObjects(), 0u);
    IMAPITable* table = nullptr;
    // First misuse: the call has to answer with an error instead of reaching into the released
    // object.
    EXPECT_EQ(session->GetMsgStoresTable(MAPI_UNICODE, &table), E_UNEXPECTED);
    // Second misuse: a repeated release returns 0 again and must not take the count of live
    // objects below zero.
    EXPECT_EQ(session->Release(), 0u);
    // Third misuse: the address of a local variable, which no allocation of this layer returned.
    MAPIFreeBuffer(&table); // no block of the layer
    MAPIUninitialize();
    // Read before the misuses are accepted, so the comparison does not depend on what accepting
    // them does to the counter.
    const size_t misuses = sim::messaging::Misuses();
    AcceptMessagingMisuses();
    EXPECT_EQ(misuses, before + 3);
}

} // namespace
