/*
 * Creates folders, files and registry keys on the simulated phone and adds each success to a
 * FillReport. PhoneFiles writes at once: File makes the parent folders through Folder, writes the
 * bytes, then sets the time and the attributes. RegistryPlan works in two phases: Key and Value
 * only grow a tree of nodes in memory through Find, and Write later walks that tree into the
 * registry through WriteNode. Every failed platform call ends in Fail, which throws, so what was
 * written before it stays.
 */
#include "tools/devsim/phone_io.h"

#include "platform/sim/files_host.h"
#include "platform/sim/sim.h"

#include <algorithm>
#include <stdexcept>

namespace devsim {

// RegistryPlan::Write pairs entry r with roots_[r], so a changed order would write a tree under
// the wrong root.
const std::array<RegistryRoot, 4> kRegistryRoots = {{{u"HKEY_CLASSES_ROOT", u"HKCR", HKEY_CLASSES_ROOT},
                                                     {u"HKEY_CURRENT_USER", u"HKCU", HKEY_CURRENT_USER},
                                                     {u"HKEY_LOCAL_MACHINE", u"HKLM", HKEY_LOCAL_MACHINE},
                                                     {u"HKEY_USERS", u"HKU", HKEY_USERS}}};

namespace {

// The caller passes the error code, because registry calls return theirs while file calls leave it
// in GetLastError.
[[noreturn]] void Fail(std::string_view what, std::u16string_view path, DWORD error) {
    throw std::runtime_error(std::string(what) + " " + U8(path) + ": " + DescribeError(error));
}

// Closes the file at the end of the scope, also when Fail throws out of it.
struct FileHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~FileHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

struct KeyHandle {
    HKEY h = nullptr;
    ~KeyHandle() {
        if (h) RegCloseKey(h);
    }
};

// Empty parts are dropped, so "\Windows\\Fonts\" gives "Windows" and "Fonts", and an empty path
// gives nothing. The views point into the caller's text, which must outlive them.
std::vector<std::u16string_view> Components(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

void PhoneFiles::Folder(std::u16string_view path) {
    std::u16string sofar;
    for (std::u16string_view part : Components(path)) {
        sofar += u'\\';
        sofar += part;
        std::u16string folded = sim::Fold(sofar);
        // The folded form is compared, so two spellings that fold alike count as one folder.
        if (std::find(made_.begin(), made_.end(), folded) != made_.end()) continue;
        if (!CreateDirectoryW(sofar.c_str(), nullptr)) {
            DWORD error = GetLastError();
            // A folder that was there already is accepted and remembered, but not counted in the
            // report.
            if (error != ERROR_ALREADY_EXISTS) Fail("cannot create the folder", sofar, error);
        } else {
            ++report_.folders;
        }
        made_.push_back(std::move(folded));
    }
}

void PhoneFiles::File(std::u16string_view path, std::string_view bytes, DWORD attributes,
                      const FILETIME& written) {
    size_t slash = path.rfind(u'\\');
    // A slash at position 0, as in "\a.txt", means the file lies in the root and needs no folder.
    if (slash != std::u16string_view::npos && slash > 0) Folder(path.substr(0, slash));
    std::u16string p(path);
    {
        // The inner block closes the handle before the attributes are set by path. CREATE_NEW
        // makes a second file of the same path an error instead of a silent replacement.
        FileHandle file;
        file.h =
            CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file.h == INVALID_HANDLE_VALUE) Fail("cannot create the file", p, GetLastError());
        constexpr size_t kChunk = 1 << 20;
        // A file of 2.5 MiB takes two chunks of 1 MiB and one of half that. An empty file skips
        // the loop but is still stamped and counted.
        for (size_t done = 0; done < bytes.size();) {
            DWORD n = static_cast<DWORD>(std::min(kChunk, bytes.size() - done));
            DWORD wrote = 0;
            if (!WriteFile(file.h, bytes.data() + done, n, &wrote, nullptr) || wrote != n)
                Fail("cannot write the file", p, GetLastError());
            done += n;
        }
        // Stamped after the last write, since writing would move the last-write time again.
        if (!SetFileTime(file.h, &written, &written, &written))
            Fail("cannot stamp the file", p, GetLastError());
    }
    if (attributes & FILE_ATTRIBUTE_INROM) {
        // ROM files are the phone's own: the platform calls cannot make one, the host helper can.
        if (!sim::files::SetRawAttributes(p, attributes)) Fail("cannot mark as in ROM", p, GetLastError());
    } else if (attributes != FILE_ATTRIBUTE_NORMAL && !SetFileAttributesW(p.c_str(), attributes)) {
        Fail("cannot set the attributes of", p, GetLastError());
    }
    ++report_.files;
    report_.bytes += bytes.size();
}

// Creates the nodes that are missing on the way; an empty path returns the root itself. The first
// spelling of a name is the one written later. The pointers stay valid while children grows,
// because the vector holds unique_ptrs and the nodes themselves don't move.
RegistryPlan::Node* RegistryPlan::Find(int root, std::u16string_view path) {
    Node* node = &roots_[root];
    for (std::u16string_view part : Components(path)) {
        std::u16string folded = sim::Fold(part);
        auto it = node->index.find(folded);
        if (it == node->index.end()) {
            auto child = std::make_unique<Node>();
            child->name = std::u16string(part);
            it = node->index.emplace(folded, child.get()).first;
            node->children.push_back(std::move(child));
        }
        node = it->second;
    }
    return node;
}

void RegistryPlan::Key(int root, std::u16string_view path, std::u16string_view keyClass) {
    Node* node = Find(root, path);
    // An empty class leaves one given earlier in place.
    if (!keyClass.empty()) node->keyClass = std::u16string(keyClass);
}

void RegistryPlan::Value(int root, std::u16string_view path, RegValue value) {
    Node* node = Find(root, path);
    for (RegValue& v : node->values) {
        if (sim::EqualFolded(v.name, value.name)) { // a later table overrides an earlier one
            // Replaced where it stands, so the value keeps its place in the listing order.
            v = std::move(value);
            return;
        }
    }
    node->values.push_back(std::move(value));
}

void RegistryPlan::WriteNode(HKEY key, const Node& node, FillReport& report, std::u16string& path) {
    for (auto v = node.values.rbegin(); v != node.values.rend(); ++v) {
        LONG rc =
            RegSetValueExW(key, v->name.c_str(), 0, v->type, reinterpret_cast<const BYTE*>(v->data.data()),
                           static_cast<DWORD>(v->data.size()));
        if (rc != ERROR_SUCCESS) Fail("cannot set the value", path + u" \"" + v->name + u"\"", rc);
        ++report.values;
    }
    for (auto c = node.children.rbegin(); c != node.children.rend(); ++c) {
        const Node& child = **c;
        // One path buffer serves the whole recursion and is cut back after each child; only error
        // messages use it.
        size_t mark = path.size();
        path += u'\\';
        path += child.name;
        // RegCreateKeyExW takes the class through a non-const pointer, and child is const, hence
        // the copy.
        std::u16string keyClass = child.keyClass;
        KeyHandle sub;
        DWORD disposition = 0;
        LONG rc = RegCreateKeyExW(key, child.name.c_str(), 0, keyClass.empty() ? nullptr : keyClass.data(),
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &sub.h, &disposition);
        if (rc != ERROR_SUCCESS) Fail("cannot create the key", path, rc);
        ++report.keys;
        WriteNode(sub.h, child, report, path);
        path.resize(mark);
    }
}

// The four roots are neither created nor counted, only what lies below them.
void RegistryPlan::Write(FillReport& report) const {
    for (int r = 0; r < 4; ++r) {
        std::u16string path(kRegistryRoots[r].name);
        WriteNode(kRegistryRoots[r].key, roots_[r], report, path);
    }
}

} // namespace devsim
