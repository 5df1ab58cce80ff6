// What job and boot print: lines for people while they run or, with --json, one JSON document at the end
// instead.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>

namespace devsim {

class Output {
  public:
    explicit Output(bool json) : json_(json) {}

    bool IsJson() const { return json_; }
    // A line for people; nothing with --json. Written through standard output's buffer.
    void Say(const std::string& line) {
        if (!json_) std::printf("%s\n", line.c_str());
    }
    nlohmann::ordered_json& Doc() { return doc_; }
    // Puts the exit code into the document, prints the document with --json and flushes standard output.
    int Finish(int code) {
        doc_["exitCode"] = code;
        if (json_) std::cout << doc_.dump(2) << "\n";
        std::fflush(stdout);
        return code;
    }

  private:
    bool json_;
    nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();
};

} // namespace devsim
