// The backup categories as the phone's selection shows them: category bit 1 << k is entry k. Header only:
// devsim and bk1 both name categories in their output.
#pragma once

#include "engine/job.h"

#include <array>
#include <string_view>

namespace vt::tools {

constexpr std::array<std::string_view, CATEGORY_COUNT> kCategoryNames = {
    "My Documents", "PIM", "Orvaneメール", "ジムラメール", "Javaアプリ", "ATOK辞書"};
// The circled digit in front of a category's name.
constexpr std::array<std::u16string_view, CATEGORY_COUNT> kCategoryMarks = {u"①", u"②", u"③",
                                                                            u"④", u"⑤", u"⑥"};

} // namespace vt::tools
