// Writing a new image through the platform's own calls, so that every file and key obeys the simulated
// phone's rules (names, attributes, capacity, enumeration order). Failures throw std::runtime_error.
#pragma once

#include "tools/devsim/devsim.h"

#include "platform/files.h"
#include "platform/registry.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

class PhoneFiles {
  public:
    explicit PhoneFiles(FillReport& report) : report_(report) {}
    // Creates the folder and every missing folder on its path.
    void Folder(std::u16string_view path);
    // Writes a file (its folders are made first), stamps its last-write time and gives it its attributes.
    // FILE_ATTRIBUTE_INROM marks a file of the phone's ROM.
    void File(std::u16string_view path, std::string_view bytes, DWORD attributes, const FILETIME& written);

  private:
    FillReport& report_;
    std::vector<std::u16string> made_; // folders known to exist (folded), so parents are made once
};

// The registry's four roots in handle order, by their full and short names.
struct RegistryRoot {
    std::u16string_view name;      // "HKEY_CURRENT_USER"
    std::u16string_view shortName; // "HKCU"
    HKEY key;
};
extern const std::array<RegistryRoot, 4> kRegistryRoots;

// A registry value as a table gives it.
struct RegValue {
    std::u16string name;
    DWORD type;
    std::string data;
};

// The registry of a new image, gathered from the area tables first and then written in one pass. Keys
// and values are written in reverse so that the phone (which lists newest first) lists them in the
// tables' order.
class RegistryPlan {
  public:
    // Root indexes in handle order: 0 HKEY_CLASSES_ROOT, 1 HKEY_CURRENT_USER, 2 HKEY_LOCAL_MACHINE,
    // 3 HKEY_USERS.
    void Key(int root, std::u16string_view path, std::u16string_view keyClass = u"");
    void Value(int root, std::u16string_view path, RegValue value);
    void Write(FillReport& report) const;

  private:
    struct Node {
        std::u16string name;
        std::u16string keyClass;
        std::vector<RegValue> values;
        std::vector<std::unique_ptr<Node>> children;
        std::map<std::u16string, Node*> index; // folded child name
    };
    Node* Find(int root, std::u16string_view path);
    static void WriteNode(HKEY parent, const Node& node, FillReport& report, std::u16string& path);
    Node roots_[4];
};

} // namespace devsim
