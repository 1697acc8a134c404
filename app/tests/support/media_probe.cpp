#include "media_probe.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <sstream>

#include "test_support.h"

namespace tvtest {

using nlohmann::json;

json probe(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
}

json probe_file(const std::string &file) {
    return probe({"-show_format", "-show_streams", file});
}

void expect_decodes_cleanly(const std::string &file, bool quiet, const char *tolerated) {
    ProcessResult r = run_process(
        {"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    if (!quiet) {
        return;
    }
    std::string complaints;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (!tolerated || line.find(tolerated) == std::string::npos) {
            complaints += line + "\n";
        }
    }
    EXPECT_EQ(complaints, "") << file;
}

double packets_end(const std::string &file, const char *type) {
    json packets = probe({"-select_streams", std::string(type) + ":0", "-show_entries",
                          "packet=pts_time,duration_time", file})["packets"];
    double end = NAN;
    for (const json &p : packets) {
        double e = number(p, "pts_time") + number(p, "duration_time");
        if (!std::isnan(e) && !(e <= end)) {
            end = e;
        }
    }
    return end;
}

json stream_of(const json &probed, const std::string &type) {
    if (probed.contains("streams")) {
        for (const json &s : probed["streams"]) {
            if (s.value("codec_type", "") == type) {
                return s;
            }
        }
    }
    return json::object();
}

double number(const json &j, const char *key) {
    if (!j.is_object() || !j.contains(key)) {
        return NAN;
    }
    return j[key].is_string() ? std::stod(j[key].get<std::string>()) : j[key].get<double>();
}

std::string comment_of(const json &probed) {
    std::vector<json> holders = {probed["format"]};
    for (const json &s : probed["streams"]) {
        holders.push_back(s);
    }
    for (const json &h : holders) {
        if (!h.contains("tags")) {
            continue;
        }
        for (const auto &[key, value] : h["tags"].items()) {
            std::string k = key;
            std::transform(k.begin(), k.end(), k.begin(), ::tolower);
            if (k == "comment") {
                return value.get<std::string>();
            }
        }
    }
    return "";
}

}  // namespace tvtest
