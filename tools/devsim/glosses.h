// Short English glosses of the backup tool's string-table texts, so that a reader of devsim's output who
// does not read Japanese knows what the phone said. The Japanese text stays exactly as the phone shows it.
#pragma once

#include <string>
#include <string_view>

namespace devsim {

// The gloss of string `id` ("backup created"), or empty for an id without one.
std::string_view MessageGloss(unsigned id);
// The text with its gloss after it: "バックアップの作成が完了しました。 (backup created)"; the text alone for
// an id without a gloss. Trailing line breaks of the text are dropped first.
std::string Glossed(unsigned id, std::string text);

} // namespace devsim
