// Reading recordings back with ffprobe and ffmpeg, for the tests that write them.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tvtest {

// ffprobe with these arguments, as JSON (a failure of ffprobe fails the test).
nlohmann::json probe(const std::vector<std::string> &args);
// Its format and streams.
nlohmann::json probe_file(const std::string &file);

// Decodes every stream, each frame at its own time, and fails on the first error; `quiet`: not
// even a complaint logged.
void expect_decodes_cleanly(const std::string &file, bool quiet = true);

// The end of the last packet of the first stream of that type ("v", "a"), in seconds: the
// length of the recording also where the container keeps no duration (the last packet then
// lasts as long as the gap before it); NAN without packets.
double packets_end(const std::string &file, const char *type);

// The first stream of that codec_type ("video", "audio") in probe_file's result, or {}.
nlohmann::json stream_of(const nlohmann::json &probed, const std::string &type);

// A number of ffprobe's JSON, which gives most of them as strings; NAN when absent.
double number(const nlohmann::json &j, const char *key);

// The comment tag, whatever its case, from the file's tags or (Ogg) its stream's.
std::string comment_of(const nlohmann::json &probed);

}  // namespace tvtest
