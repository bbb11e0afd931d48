// xosp-client: a command-line XoSP client. It says hello with a name, a size and a frame rate,
// presents the key on the stream port, receives video and audio packets (writing the H.264
// elementary stream and the PCM to files and/or decoding the video), sends mouse actions and
// rotation requests from arguments or a script, and ends with a clean bye.
//
// The host answers the hello at once but lets the device in only when the person at the PC allows
// it (each waiting device has 30 s on screen), or when the session of a device before it ends;
// until then it holds input and rotation back. So the script and the duration start with the
// session, which the first video packet marks, unless --no-wait says otherwise.

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "tools/xosp-client/h264-decoder.h"
#include "tools/xosp-client/xosp-client.h"

namespace {

using xosp_client::NowMs;
using xosp_client::ReadStatus;

// Printed to stderr whenever ParseOptions() fails, including for --help and -h, before exit code
// 2.
constexpr const char* kUsage =
    "usage: xosp-client [options]\n"
    "  --host ADDR        host's IPv4 address (default 127.0.0.1)\n"
    "  --from ADDR        local IPv4 address to connect from (default: the system's choice)\n"
    "  --port N           command port (default 11020)\n"
    "  --name TEXT        device name sent in the hello (default xosp-client)\n"
    "  --size WxH         screen size sent in the hello (default 1280x720)\n"
    "  --fps N            frame rate sent in the hello (default 30)\n"
    "  --query            send a hello query (the host answers, then refuses)\n"
    "  --video FILE       write the received H.264 elementary stream to FILE\n"
    "  --audio FILE       write the received PCM (s16le, 48000 Hz, stereo) to FILE\n"
    "  --decode           decode the video with libavcodec and report frames and sizes\n"
    "  --duration SEC     receive for SEC seconds of session, 0 until the host closes\n"
    "                     (default 10)\n"
    "  --wait SEC         wait at most SEC seconds after the hello for the session to start\n"
    "                     (its first video packet); 0, the default, waits as long as the host\n"
    "                     keeps the connection (it ends it when the question goes unanswered)\n"
    "  --no-wait          start the steps and the duration right after the hello\n"
    "  --frames N         stop after N video packets\n"
    "  --do STEP          one script step (repeatable), e.g. --do 'move 10 -4'; the steps run\n"
    "                     once the session has started\n"
    "  --script FILE      script steps, one per line ('#' starts a comment)\n"
    "SIGUSR1 prints what has arrived so far (\"so far: N video packets, M frames decoded\")\n"
    "script steps: move DX DY | press left|right | release left|right | click left|right |\n"
    "              wheel DELTA | rotate ANGLE | echo | command TYPE [JSON] | sleep MS\n";

// Values used when an option is absent; max_frames -1 means no packet limit, and a duration_s or
// wait_s of 0 means no deadline.
struct Options {
  std::string host = "127.0.0.1";
  std::string from;
  uint16_t port = media_server::kCmdPortFirst;
  std::string name = "xosp-client";
  int width = 1280;
  int height = 720;
  int fps = 30;
  bool query = false;
  std::string video_path;
  std::string audio_path;
  bool decode = false;
  double duration_s = 10;
  double wait_s = 0;
  bool no_wait = false;
  long max_frames = -1;
  std::vector<std::string> steps;
};

// Accepts only a whole base-10 number in [lo, hi]: "12" passes, while "", "12x", "12 " or a value
// strtol reports as out of range fail and leave *out untouched.
bool ParseInt(const std::string& text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Options are read left to right and a later one overrides an earlier one, except --do and
// --script, whose steps accumulate in argument order. Returns false for help, an unknown option, a
// missing or malformed value, or an unreadable script.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    long n = 0;
    if (arg == "--query") {
      o->query = true;
    } else if (arg == "--decode") {
      o->decode = true;
    } else if (arg == "--no-wait") {
      o->no_wait = true;
    } else if (arg == "--help" || arg == "-h") {
      return false;
    } else if (!value(&v)) {
      std::fprintf(stderr, "xosp-client: %s needs a value\n", arg.c_str());
      return false;
    } else if (arg == "--host") {
      o->host = v;
    } else if (arg == "--from") {
      o->from = v;
    } else if (arg == "--port") {
      if (!ParseInt(v, 1, 65535, &n)) return false;
      o->port = static_cast<uint16_t>(n);
    } else if (arg == "--name") {
      o->name = v;
    } else if (arg == "--size") {
      // Split at the first 'x': "1280x720" gives 1280 and 720, while "x720" or "1280x" fails
      // because one side is empty.
      const size_t x = v.find('x');
      long w = 0, h = 0;
      if (x == std::string::npos || !ParseInt(v.substr(0, x), 0, 100000, &w) ||
          !ParseInt(v.substr(x + 1), 0, 100000, &h)) {
        return false;
      }
      o->width = static_cast<int>(w);
      o->height = static_cast<int>(h);
    } else if (arg == "--fps") {
      if (!ParseInt(v, 0, 1000, &n)) return false;
      o->fps = static_cast<int>(n);
    } else if (arg == "--video") {
      o->video_path = v;
    } else if (arg == "--audio") {
      o->audio_path = v;
    } else if (arg == "--duration" || arg == "--wait") {
      double* seconds = arg == "--duration" ? &o->duration_s : &o->wait_s;
      char* end = nullptr;
      *seconds = std::strtod(v.c_str(), &end);
      // The !(>= 0) form also rejects NaN, which compares false with everything; "2.5" is accepted
      // as 2.5 s.
      if (end == v.c_str() || *end != '\0' || !(*seconds >= 0) || *seconds > 1e9) return false;
    } else if (arg == "--frames") {
      if (!ParseInt(v, 0, 1L << 40, &n)) return false;
      o->max_frames = n;
    } else if (arg == "--do") {
      o->steps.push_back(v);
    } else if (arg == "--script") {
      std::ifstream in(v);
      if (!in) {
        std::fprintf(stderr, "xosp-client: cannot read %s\n", v.c_str());
        return false;
      }
      std::string line;
      while (std::getline(in, line)) {
        // Everything from the first '#' on is dropped, and lines left with only spaces, tabs or a
        // carriage return are skipped, so CRLF files and indented comments work.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        if (line.find_first_not_of(" \t\r") != std::string::npos) o->steps.push_back(line);
      }
    } else {
      std::fprintf(stderr, "xosp-client: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

Json::Value MouseData(double x, double y) {
  Json::Value d(Json::objectValue);
  d["x"] = x;
  d["y"] = y;
  return d;
}

// Sends one script step. Sets *sleep_ms for a sleep step; false for a step it does not know.
bool RunStep(xosp_client::XoSPClient& client, const std::string& step, int* requests,
             long* sleep_ms) {
  std::istringstream in(step);
  std::string verb;
  in >> verb;
  Json::Value data(Json::objectValue);
  // Every mouse step goes out as one kInput request whose data carries the action name, and each
  // request sent increments *requests.
  auto input = [&](const char* action, Json::Value d) {
    d["action"] = action;
    ++*requests;
    return client.SendRequest(media_server::kInput, d);
  };
  if (verb == "move") {
    double dx = 0, dy = 0;
    if (!(in >> dx >> dy)) return false;
    return input("mouse_move", MouseData(dx, dy));
  }
  // click sends the press and then the release, press only the press and release only the release;
  // the first send that fails ends the step.
  if (verb == "press" || verb == "release" || verb == "click") {
    std::string button;
    if (!(in >> button) || (button != "left" && button != "right")) return false;
    const std::string press = "mouse_" + button + "_press";
    const std::string release = "mouse_" + button + "_release";
    if (verb != "release" && !input(press.c_str(), MouseData(0, 0))) return false;
    if (verb != "press" && !input(release.c_str(), MouseData(0, 0))) return false;
    return true;
  }
  if (verb == "wheel") {
    int delta = 0;
    if (!(in >> delta)) return false;
    data["wheel"] = delta;
    return input("mouse_wheel", data);
  }
  if (verb == "rotate") {
    int angle = 0;
    if (!(in >> angle)) return false;
    data["angle"] = angle;
    ++*requests;
    return client.SendRequest(media_server::kRotate, data);
  }
  if (verb == "echo") {
    ++*requests;
    return client.SendRequest(media_server::kEcho);
  }
  // The rest of the line, when not blank, must parse as JSON and becomes the request data; a bare
  // "command 7" sends a null data value.
  if (verb == "command") {
    int type = 0;
    if (!(in >> type)) return false;
    std::string rest;
    std::getline(in, rest);
    Json::Value d;
    if (rest.find_first_not_of(" \t") != std::string::npos &&
        !media_server::ParseMessageText(rest.data(), rest.size(), &d)) {
      return false;
    }
    ++*requests;
    return client.SendRequest(type, d);
  }
  // A sleep sends nothing; the caller moves the next step's due time forward by ms.
  if (verb == "sleep") {
    long ms = 0;
    if (!(in >> ms) || ms < 0) return false;
    *sleep_ms = ms;
    return true;
  }
  // An unknown verb returns false, just like a malformed argument.
  return false;
}

// Set by SIGUSR1: whoever breaks something in the middle of a session (the soak's kill of the
// driver host) asks first what arrived until then, since the totals at the end mix both sides.
volatile std::sig_atomic_t g_report_asked = 0;

// Only sets the flag, since printf is not async-signal-safe; the main loop prints the report on
// its next turn.
void AskForReport(int /*signal*/) { g_report_asked = 1; }

// Only trailing newlines and carriage returns are removed, so a frame's text prints on one line.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // First: a question asked while the client still starts must not end it.
  struct sigaction report {};
  report.sa_handler = AskForReport;
  report.sa_flags = SA_RESTART;  // the reads go on; the session's wait returns at once
  sigemptyset(&report.sa_mask);
  sigaction(SIGUSR1, &report, nullptr);
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::unique_ptr<xosp_client::H264Decoder> decoder;
  if (o.decode) {
    decoder = xosp_client::H264Decoder::Create();
    if (!decoder) {
      std::fprintf(stderr, "xosp-client: libavcodec has no usable H.264 decoder\n");
      return 1;
    }
  }
  // Both files are opened and truncated before connecting, so a bad path fails before the host is
  // contacted.
  std::ofstream video_out, audio_out;
  if (!o.video_path.empty()) {
    video_out.open(o.video_path, std::ios::binary | std::ios::trunc);
    if (!video_out) {
      std::fprintf(stderr, "xosp-client: cannot write %s\n", o.video_path.c_str());
      return 1;
    }
  }
  if (!o.audio_path.empty()) {
    audio_out.open(o.audio_path, std::ios::binary | std::ios::trunc);
    if (!audio_out) {
      std::fprintf(stderr, "xosp-client: cannot write %s\n", o.audio_path.c_str());
      return 1;
    }
  }

  xosp_client::XoSPClient client;
  if (!o.from.empty()) client.SetLocalAddress(o.from);
  if (!client.ConnectCommand(o.host, o.port)) return 1;
  const auto hello = client.Hello(o.name, o.width, o.height, o.fps, o.query);
  if (!hello) {
    std::fprintf(stderr, "xosp-client: no hello reply (the host closed or sent no valid reply)\n");
    return 1;
  }
  // The key is the session's secret: it is used, never printed.
  std::printf("hello: status %d, stream port %u, host version %s\n", hello->status, hello->port,
              hello->app_version.c_str());
  // A query, or a hello the host turned away, ends here after waiting up to 3 s to see whether the
  // host closes the command connection; a query exits 0 either way, a refused hello 1.
  if (o.query || hello->status != media_server::kStatusOk) {
    const bool closed = client.WaitCommandClosed(3000);
    if (!o.query && hello->status != media_server::kStatusOk) {
      std::printf("host turned the hello away (every place for waiting devices is taken)\n");
    }
    std::printf("host %s the session\n", closed ? "refused" : "kept");
    return o.query ? 0 : 1;
  }
  // The stream connection goes to the port from the reply, and the reply's key is presented on it
  // before any packet is read.
  if (!client.ConnectStream(o.host, hello->port) || !client.PresentKey(hello->key)) {
    std::fprintf(stderr, "xosp-client: cannot present the key on port %u\n", hello->port);
    return 1;
  }

  long video_packets = 0, audio_packets = 0, first_flags = 0;
  long long video_bytes = 0, audio_bytes = 0;
  int64_t first_video_ms = 0, last_video_ms = 0;
  int requests = 0;
  size_t next_step = 0;
  // Steps are due at once; with --no-wait they run on the first turn of the loop, otherwise
  // step_due is reset when the session starts.
  int64_t step_due = NowMs();
  const int64_t hello_ms = NowMs();
  // Until the session starts: the end of the wait for it; then the end of the duration.
  const auto deadline_after = [](int64_t from, double seconds) -> int64_t {
    // A positive number of seconds gives an absolute time in ms, e.g. 2.5 s from 1000 gives 3500;
    // zero gives -1, meaning no deadline.
    return seconds > 0 ? from + static_cast<int64_t>(seconds * 1000) : -1;
  };
  bool session = o.no_wait;
  // end first bounds the wait for the session and, once it starts, the session itself; with
  // --no-wait it is the duration counted from the hello.
  int64_t end =
      session ? deadline_after(hello_ms, o.duration_s) : deadline_after(hello_ms, o.wait_s);
  if (!session) {
    std::printf(
        "waiting for the session: the host lets this device in once the person at the PC allows "
        "it, or once the session of a device before it has ended\n");
    std::fflush(stdout);
  }
  bool host_closed = false;
  int exit_code = 0;

  while (!host_closed) {
    // Clearing the flag before printing lets a SIGUSR1 that arrives during the print ask for
    // another report.
    if (g_report_asked != 0) {
      g_report_asked = 0;
      std::printf("so far: %ld video packets, %d frames decoded\n", video_packets,
                  decoder ? decoder->frames() : 0);
      std::fflush(stdout);
    }
    const int64_t now = NowMs();
    // Reaching the deadline before the session started means the host never let the device in,
    // which fails the run; after it started, this is the normal end of the duration.
    if (end >= 0 && now >= end) {
      if (!session) {
        std::fprintf(stderr, "xosp-client: no video within %g s of the hello: no session\n",
                     o.wait_s);
        exit_code = 1;
      }
      break;
    }
    // Counts video packets, not decoded frames; --frames 0 stops before anything is read.
    if (o.max_frames >= 0 && video_packets >= o.max_frames) break;
    // All steps already due run back to back; a failed step is reported and sets exit code 1, but
    // the script goes on with the next one.
    while (session && next_step < o.steps.size() && NowMs() >= step_due) {
      long sleep_ms = 0;
      if (!RunStep(client, o.steps[next_step], &requests, &sleep_ms)) {
        std::fprintf(stderr, "xosp-client: step failed: %s\n", o.steps[next_step].c_str());
        exit_code = 1;
      }
      ++next_step;
      // Steps other than sleep leave sleep_ms at 0, so the next step is due at once; "sleep 500"
      // delays it by 500 ms.
      step_due = NowMs() + sleep_ms;
    }
    // The timeout is at most 200 ms and no later than the next step or the deadline, so the report
    // flag, the steps and the deadline are checked often; a negative remainder is clamped to 0.
    int64_t wait = 200;
    if (session && next_step < o.steps.size()) wait = std::min<int64_t>(wait, step_due - NowMs());
    if (end >= 0) wait = std::min<int64_t>(wait, end - NowMs());
    pollfd fds[2] = {{client.command_fd(), POLLIN, 0}, {client.stream_fd(), POLLIN, 0}};
    // A poll interrupted by SIGUSR1 fails with EINTR and reports no events, so the loop just goes
    // round again and prints the report.
    if (::poll(fds, 2, static_cast<int>(std::max<int64_t>(wait, 0))) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      Json::Value message;
      std::string text;
      // poll only signalled activity; the whole frame then gets up to 5 s, and any status other
      // than kOk ends the loop as a closed host.
      const ReadStatus s = client.ReadFrameText(5000, &text);
      if (s != ReadStatus::kOk) {
        std::printf("command connection: %s\n", xosp_client::ReadStatusText(s));
        host_closed = true;
        break;
      }
      media_server::ParseMessageText(text.data(), text.size(), &message);
      // Text that does not parse into a JSON object counts as type 0 and is printed as a reply.
      const int type = message.isObject() ? message.get("type", 0).asInt() : 0;
      const bool notice = type == media_server::kCloseNotice ||
                          type == media_server::kResolutionChanged ||
                          type == media_server::kScreenInfo;
      std::printf("%s: %s\n", notice ? "notice" : "reply", Trim(text).c_str());
      // Only replies, not notices, reduce the outstanding requests, and the count does not go
      // below 0.
      if (!notice && requests > 0) --requests;
    }
    if (fds[1].revents != 0) {
      xosp_client::StreamPacket packet;
      const ReadStatus s = client.ReadPacket(5000, &packet);
      if (s != ReadStatus::kOk) {
        std::printf("stream connection: %s\n", xosp_client::ReadStatusText(s));
        host_closed = true;
        break;
      }
      if (packet.type == media_server::kPacketVideo) {
        ++video_packets;
        video_bytes += static_cast<long long>(packet.payload.size());
        last_video_ms = NowMs();
        if (video_packets == 1) first_video_ms = last_video_ms;
        // Only the first video packet flips session, so step_due and end are set once, from its
        // arrival time.
        if (!session) {
          // The host let the device in: the steps and the duration start now.
          session = true;
          step_due = last_video_ms;
          end = deadline_after(last_video_ms, o.duration_s);
          std::printf("session: started %.1f s after the hello\n",
                      static_cast<double>(last_video_ms - hello_ms) / 1000.0);
          std::fflush(stdout);
        }
        // Packets whose Expand(1) is nonzero are counted and reported at the end as having the
        // first-packet flag.
        if (packet.Expand(1) != 0) ++first_flags;
        if (video_out)
          video_out.write(packet.payload.data(), std::streamsize(packet.payload.size()));
        // Decode errors are counted inside the decoder and do not stop the receive loop.
        if (decoder) decoder->Decode(packet.payload.data(), packet.payload.size());
      } else if (packet.type == media_server::kPacketAudio) {
        ++audio_packets;
        audio_bytes += static_cast<long long>(packet.payload.size());
        if (audio_out)
          audio_out.write(packet.payload.data(), std::streamsize(packet.payload.size()));
      }
    }
  }

  // Steps left unsent fail the run, with the reason chosen by whether the session ever started.
  if (next_step < o.steps.size()) {
    std::fprintf(stderr, "xosp-client: %zu of %zu steps not sent: %s\n", o.steps.size() - next_step,
                 o.steps.size(), session ? "the session ended first" : "no session");
    exit_code = 1;
  }
  // After the host closed there is nobody to say bye to; otherwise the replies to the bye are
  // printed for up to 3 s in all, stopping at the first failed read, such as the host's close.
  if (!host_closed) {
    // A clean bye: the host answers {"type":0,"data":null} and closes both connections.
    client.SendRequest(media_server::kBye);
    const int64_t deadline = NowMs() + 3000;
    for (;;) {
      std::string text;
      const int64_t left = deadline - NowMs();
      if (left <= 0 || client.ReadFrameText(static_cast<int>(left), &text) != ReadStatus::kOk) {
        break;
      }
      std::printf("reply: %s\n", Trim(text).c_str());
    }
  }
  // Flushing after the connection ends lets the frame counts include pictures the decoder still
  // held back.
  if (decoder) decoder->Flush();

  // The rate counts intervals between the first and last video packet: 31 packets over 1.0 s print
  // 30.0 packets/s; with one packet or a zero span no rate is printed.
  const double video_s = static_cast<double>(last_video_ms - first_video_ms) / 1000.0;
  std::printf("video: %ld packets, %lld bytes, %ld with the first-packet flag", video_packets,
              video_bytes, first_flags);
  if (video_packets > 1 && video_s > 0) {
    std::printf(", %.1f packets/s", static_cast<double>(video_packets - 1) / video_s);
  }
  std::printf("\n");
  if (decoder) {
    std::printf("decoded: %d frames, %d errors, size", decoder->frames(), decoder->errors());
    for (const auto& s : decoder->sizes()) std::printf(" %dx%d", s.first, s.second);
    std::printf("\n");
  }
  // Bytes divided by audio bytes per second: at 48000 frames/s of 4 bytes, as the usage text
  // describes, 384000 bytes print 2.00 s.
  std::printf("audio: %ld packets, %lld bytes, %.2f s of PCM\n", audio_packets, audio_bytes,
              static_cast<double>(audio_bytes) /
                  (media_server::kAudioSampleRate * media_server::kAudioBytesPerFrame));
  std::fflush(stdout);
  // Exit code 0 unless the session never came, a step failed or steps were left over; a host that
  // closed the connection does not by itself fail the run.
  return exit_code;
}
