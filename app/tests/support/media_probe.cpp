#include "media_probe.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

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

void expect_decodes_cleanly(const std::string &file, bool quiet) {
    // Frames keep their own times (-enc_time_base -1): by default ffmpeg rounds them to the
    // stream's guessed frame rate, and two of a device's frames that come close together then
    // collide, which its null output reports although the file is sound.
    ProcessResult r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file,
                                   "-enc_time_base", "-1", "-f", "null", "-"});
    EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    if (quiet) {
        EXPECT_EQ(r.err, "") << file;
    }
}

double packets_end(const std::string &file, const char *type) {
    json packets = probe({"-select_streams", std::string(type) + ":0", "-show_entries",
                          "packet=pts_time,duration_time", file})["packets"];
    std::vector<std::pair<double, double>> times;  // pts, duration (NAN when the file has none)
    for (const json &p : packets) {
        double pts = number(p, "pts_time");
        if (!std::isnan(pts)) {
            times.emplace_back(pts, number(p, "duration_time"));
        }
    }
    std::sort(times.begin(), times.end());
    // Matroska keeps no duration for video packets; ffprobe guesses one from a steady frame
    // rate only, so a device's irregular frames come back without: the gap before stands in.
    double end = NAN;
    for (size_t i = 0; i < times.size(); i++) {
        auto [pts, duration] = times[i];
        if (std::isnan(duration) && i > 0) {
            duration = pts - times[i - 1].first;
        }
        double e = pts + (std::isnan(duration) ? 0 : duration);
        if (!(e <= end)) {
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
