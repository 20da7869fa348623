// build_piece on 512 KiB of event-log lines like the plugin writes, next to
// raw DEFLATE at level 6 with zlib alone on the same bytes.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "crypto/crypto.h"
#include "piece/piece.h"

namespace {

// Times the making of a sealed piece from a synthetic drive log, and then its steps one by one,
// beside plain zlib and libdeflate. DriveLog simulates a truck whose position, fuel and clock
// carry over from record to record; drive_lines() runs it once and keeps the text, so the log
// benchmarks start from the same bytes. Those benchmarks give their rate over the raw log size,
// even where the step handles the longer JSON text, which makes their throughputs comparable. The
// output_bytes counter shows the size each step ends with.
constexpr std::size_t kLogReadBytes = 524288;

// Event-log lines of a drive: a load, samples every 5 s of a truck on the
// road, now and then harsh braking or acceleration, refuelling, pauses, jobs
// and gameplay events, with the record shapes and decimals of the plugin.
class DriveLog {
 public:
  // Returns whole lines only, at most limit bytes in total; limit must be at least 1. Each call
  // continues the drive from where the last one stopped.
  std::string lines(std::size_t limit) {
    std::string text;
    load(text);
    while (text.size() < limit + 4096) {
      // The bounds are cumulative, in thousandths: 12 harsh, 2 refuel, 4 pause, 2 job, 4 gameplay,
      // 1 load and the other 975 samples. A roll of 17 passes the first two tests and becomes a
      // pause.
      const int roll = static_cast<int>(random_() % 1000);
      if (roll < 12) {
        harsh(text);
      } else if (roll < 14) {
        refuel(text);
      } else if (roll < 18) {
        pause(text);
      } else if (roll < 20) {
        job(text);
      } else if (roll < 24) {
        gameplay(text);
      } else if (roll < 25) {
        load(text);
      } else {
        sample(text);
      }
    }
    // Cuts after the last newline within the first limit bytes. If not even one line fits, npos +
    // 1 wraps to 0 and the text is empty.
    text.resize(text.rfind('\n', limit - 1) + 1);
    return text;
  }

 private:
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }

  // The values go through C varargs, so each must match its format exactly: long long for %lld,
  // unsigned for %u. That is why callers cast the 64-bit random numbers.
  void append(std::string& text, const char* format, auto... values) {
    char line[1024];
    // snprintf returns the full length even when it truncates, and that length is used as it is,
    // so a record must stay under 1024 bytes.
    const int length = std::snprintf(line, sizeof line, format, values...);
    text.append(line, static_cast<std::size_t>(length));
    text.push_back('\n');
  }

  // Moves the whole simulation on by a stretch of driving, with up to 40 ms of jitter on the
  // clock. Speed changes first, and the distance, fuel and odometer then follow from the new
  // speed.
  void advance(double seconds) {
    t_ms_ += static_cast<long long>(seconds * 1000 + uniform(0, 40));
    // Heading is in turns, not degrees or radians: 0.3 is 108 degrees. It is not wrapped, so it
    // may drift below 0 or above 1.
    heading_ += uniform(-0.01, 0.01);
    speed_ = std::clamp(speed_ + uniform(-1.5, 1.5), 0.0, 26.0);
    x_ += std::cos(heading_ * 2 * M_PI) * speed_ * seconds;
    z_ += std::sin(heading_ * 2 * M_PI) * speed_ * seconds;
    y_ += uniform(-0.3, 0.3);
    // Consumption goes by metres: 20 m/s for 5 s is 100 m and takes 0.035 from the tank, which
    // stops at empty.
    fuel_ = std::max(0.0, fuel_ - speed_ * seconds * 0.00035);
    odometer_ += speed_ * seconds / 1000;
    // The cast drops the fraction and the added 1 keeps game time moving on short steps: 5 s gives
    // 1 + 1 = 2 minutes, 2 s gives 0 + 1 = 1.
    game_minutes_ += static_cast<long long>(seconds * 19 / 60) + 1;
  }

  // Writes the two records of a plugin start, 3 ms apart. The session is two random 64-bit
  // numbers, zero-padded to 32 hex digits.
  void load(std::string& text) {
    advance(2);
    append(text,
           R"({"t":%lld,"type":"plugin_loaded","format":1,"session":"%016llx%016llx",)"
           R"("plugin_version":"0.5.0","game":"Euro Truck Simulator 2","game_id":"eut2",)"
           R"("telemetry_game_version":"1.18"})",
           t_ms_, static_cast<unsigned long long>(random_()),
           static_cast<unsigned long long>(random_()));
    append(text,
           R"({"t":%lld,"type":"plugin_ready","configuration_events":true,)"
           R"("gameplay_events":true,"refused_channels":0})",
           t_ms_ + 3);
  }

  void sample(std::string& text) {
    advance(5);
    const double limit = speed_ > 20 ? 25.0 : 13.89;
    // Metres per second above the limit, which picks at most one of the last three drv values. At
    // 15 the limit is 13.89 and the excess 1.11, so drv is 5, 5, 0, 0; at 18 the excess is 4.11
    // and the last value is set instead.
    const double over = std::max(0.0, speed_ - limit);
    // fmod keeps the sign of its input, so 720 is added first to keep a slightly negative heading
    // within 0 to 360.
    append(text,
           R"({"t":%lld,"type":"sample","pos":[%.2f,%.2f,%.2f],"hdg":%.1f,"spd":%.2f,)"
           R"("lim":%.2f,"fuel":%.2f,"odo":%.3f,"gt":%lld,"dmg":[%.4f,%.4f,%.4f],)"
           R"("drv":[%.1f,%.1f,%.1f,%.1f]})",
           t_ms_, x_, y_, z_, std::fmod(heading_ * 360 + 720, 360), speed_, limit, fuel_, odometer_,
           game_minutes_, wear_, wear_ / 3, cargo_damage_, 5.0,
           over > 0 && over <= 1.39 ? 5.0 : 0.0, over > 1.39 && over <= 2.78 ? 5.0 : 0.0,
           over > 2.78 ? 5.0 : 0.0);
    // Wear is printed with four decimals, so the first damage figure changes about once in ten
    // samples.
    wear_ += 0.00001;
  }

  void harsh(std::string& text) {
    advance(uniform(0.5, 3));
    // Two out of three harsh events are braking.
    const bool brake = random_() % 3 != 0;
    append(text,
           R"({"t":%lld,"type":"harsh","kind":"%s","peak":%.2f,"spd":%.2f,"dur":%.2f,)"
           R"("pos":[%.2f,%.2f,%.2f]})",
           t_ms_, brake ? "brake" : "accel", uniform(3.5, 7.5), speed_, uniform(0.4, 2.5), x_, y_,
           z_);
  }

  // Fills the tank to between 560 and 600. The record is stamped a minute ahead, and the advance
  // after it brings the clock at least that far, so the next record is not stamped earlier.
  void refuel(std::string& text) {
    const double before = fuel_;
    fuel_ = 600 - uniform(0, 40);
    append(text,
           R"({"t":%lld,"type":"refuel","liters":%.2f,"fuel_before":%.2f,"fuel_after":%.2f,)"
           R"("pos":[%.2f,%.2f,%.2f]})",
           t_ms_ + 60000, fuel_ - before, before, fuel_, x_, y_, z_);
    advance(60);
  }

  // The gap is at least 20 s, so the start always comes after the pause stamped 1.2 s in.
  void pause(std::string& text) {
    append(text, R"({"t":%lld,"type":"paused"})", t_ms_ + 1200);
    advance(uniform(20, 400));
    append(text, R"({"t":%lld,"type":"started"})", t_ms_);
  }

  // Writes a job and, 1 ms later, its trailer. Cargo id and cargo name are drawn separately and
  // may differ; the trailer record varies only in its time.
  void job(std::string& text) {
    static const char* const kCargo[] = {"machinery", "frozen_food", "lumber", "chemicals"};
    static const char* const kCities[] = {"berlin", "praha", "wien", "rotterdam", "calais"};
    append(text,
           R"({"t":%lld,"type":"job","cargo_id":"%s","cargo":"%s","cargo_mass":%.4f,)"
           R"("destination_city_id":"%s","destination_company_id":"posped",)"
           R"("source_city_id":"%s","source_company_id":"tradeaux","income":%u,)"
           R"("delivery_time":%lld,"planned_distance_km":%u,"is_cargo_loaded":true,)"
           R"("special_job":false,"job_market":"freight_market","active":true})",
           t_ms_, kCargo[random_() % 4], kCargo[random_() % 4], uniform(2000, 24000),
           kCities[random_() % 5], kCities[random_() % 5],
           static_cast<unsigned>(random_() % 90000 + 2000), game_minutes_ + 900,
           static_cast<unsigned>(random_() % 1400 + 80));
    append(text,
           R"({"t":%lld,"type":"trailer","id":"scs_box.cool","cargo_accessory_id":"",)"
           R"("brand_id":"krone","brand":"Krone","name":"Cool Liner","chain_type":"single",)"
           R"("body_type":"refrigerated","license_plate":"","wheel_count":6,"active":true})",
           t_ms_ + 1);
  }

  void gameplay(std::string& text) {
    if (random_() % 2) {
      append(text,
             R"({"t":%lld,"type":"gameplay","id":"job.delivered","attributes":{)"
             R"("revenue":%u,"earned.xp":%u,"cargo.damage":%.4f,"distance.km":%.4f,)"
             R"("delivery.time":%u,"auto.park.used":false,"auto.load.used":true}})",
             t_ms_, static_cast<unsigned>(random_() % 90000),
             static_cast<unsigned>(random_() % 900), cargo_damage_, uniform(80, 1500),
             static_cast<unsigned>(random_() % 900));
    } else {
      append(text,
             R"({"t":%lld,"type":"gameplay","id":"player.tollgate.paid","attributes":{)"
             R"("pay.amount":%u}})",
             t_ms_, static_cast<unsigned>(random_() % 400 + 20));
    }
  }

  // The fixed seed repeats the same drive on every run of one build. Another compiler or standard
  // library may give other text, since argument evaluation order and the real distribution are
  // left to them.
  std::mt19937_64 random_{20260101};
  long long t_ms_ = 1767225600000;
  long long game_minutes_ = 14400;
  double x_ = -31250.5, y_ = 42.0, z_ = -12085.25, heading_ = 0.3, speed_ = 20;
  double fuel_ = 480, odometer_ = 152340.125, wear_ = 0.012, cargo_damage_ = 0.0031;
};

const std::string& drive_lines() {
  static const std::string lines = DriveLog().lines(kLogReadBytes);
  return lines;
}

ferrolt::piece::PieceContent log_content() {
  ferrolt::piece::PieceContent content;
  content.source = "native";
  content.file = "FerroltETS2-20260101.jsonl";
  content.offset = 1048576;
  content.lines = drive_lines();
  return content;
}

// Makes a fresh key pair and returns only the public half. The secret is not kept, so the pieces
// built here are for measuring, not for opening.
ferrolt::crypto::PublicKey pc_key() {
  ferrolt::crypto::Key secret;
  if (!ferrolt::crypto::random_bytes(secret.span())) std::abort();
  return ferrolt::crypto::x25519_base(secret);
}

void set_input_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_BuildPiece(benchmark::State& state) {
  const ferrolt::piece::PieceContent content = log_content();
  const ferrolt::crypto::PublicKey key = pc_key();
  std::size_t piece_bytes = 0;
  for (auto _ : state) {
    auto piece = ferrolt::piece::build_piece(key, 7, 42, content);
    if (!piece) state.SkipWithError("build_piece failed");
    piece_bytes = piece->size();
    benchmark::DoNotOptimize(piece->data());
  }
  set_input_bytes(state, content.lines.size());
  state.counters["output_bytes"] = static_cast<double>(piece_bytes);
}
BENCHMARK(BM_BuildPiece)->Unit(benchmark::kMillisecond);

void BM_ZlibRawDeflate6(benchmark::State& state) {
  const std::string& lines = drive_lines();
  std::size_t stream_bytes = 0;
  for (auto _ : state) {
    z_stream deflater{};
    // Negative window bits select raw DEFLATE without the zlib header and checksum. Setup and
    // teardown are inside the loop, as they are for the libdeflate compressor below.
    deflateInit2(&deflater, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings, so it is asked for after initialisation. With that much
    // room a single Z_FINISH call can complete the stream.
    std::vector<unsigned char> out(deflateBound(&deflater, lines.size()));
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(lines.data()));
    deflater.avail_in = static_cast<uInt>(lines.size());
    deflater.next_out = out.data();
    deflater.avail_out = static_cast<uInt>(out.size());
    if (deflate(&deflater, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
    stream_bytes = deflater.total_out;
    deflateEnd(&deflater);
    benchmark::DoNotOptimize(out.data());
  }
  set_input_bytes(state, lines.size());
  state.counters["output_bytes"] = static_cast<double>(stream_bytes);
}
BENCHMARK(BM_ZlibRawDeflate6)->Unit(benchmark::kMillisecond);

// The parts of build_piece on their own, to see where the time goes.

void BM_LibdeflateRawDeflate6(benchmark::State& state) {
  const std::string& lines = drive_lines();
  std::size_t stream_bytes = 0;
  for (auto _ : state) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    // libdeflate works on whole buffers and returns 0 if the output does not fit; sizing by its
    // bound rules that out.
    std::vector<unsigned char> out(libdeflate_deflate_compress_bound(compressor, lines.size()));
    stream_bytes =
        libdeflate_deflate_compress(compressor, lines.data(), lines.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    benchmark::DoNotOptimize(out.data());
  }
  set_input_bytes(state, lines.size());
  state.counters["output_bytes"] = static_cast<double>(stream_bytes);
}
BENCHMARK(BM_LibdeflateRawDeflate6)->Unit(benchmark::kMillisecond);

void BM_LibdeflateOnPieceText(benchmark::State& state) {
  // Made before the loop, so only compression is timed; BM_PieceJson times the making of this
  // text.
  const std::string text = ferrolt::piece::piece_json(log_content());
  std::size_t stream_bytes = 0;
  for (auto _ : state) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    std::vector<unsigned char> out(libdeflate_deflate_compress_bound(compressor, text.size()));
    stream_bytes =
        libdeflate_deflate_compress(compressor, text.data(), text.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    benchmark::DoNotOptimize(out.data());
  }
  set_input_bytes(state, drive_lines().size());
  state.counters["output_bytes"] = static_cast<double>(stream_bytes);
}
BENCHMARK(BM_LibdeflateOnPieceText)->Unit(benchmark::kMillisecond);

void BM_PieceJson(benchmark::State& state) {
  const ferrolt::piece::PieceContent content = log_content();
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    const std::string text = ferrolt::piece::piece_json(content);
    text_bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  set_input_bytes(state, content.lines.size());
  // The text before compression; compared with the log size it shows what the JSON wrapping adds.
  state.counters["output_bytes"] = static_cast<double>(text_bytes);
}
BENCHMARK(BM_PieceJson)->Unit(benchmark::kMicrosecond);

void BM_Seal(benchmark::State& state) {
  const std::vector<uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  // One key and nonce serve every iteration because the sealed output is thrown away; elsewhere a
  // nonce must not repeat under the same key.
  const ferrolt::crypto::Key key;
  const ferrolt::crypto::Nonce nonce;
  const std::array<uint8_t, 76> associated_data{};
  for (auto _ : state) {
    auto sealed = ferrolt::crypto::seal(key.span(), nonce.span(), associated_data, plain);
    benchmark::DoNotOptimize(sealed->data());
  }
  set_input_bytes(state, plain.size());
}
// Two sizes, 64 KiB and 512 KiB, show whether the cost grows in step with the length.
BENCHMARK(BM_Seal)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
