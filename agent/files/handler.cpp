#include "files/handler.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>

#include "files/logFiles.h"
#include "files/outputs.h"
#include "files/partWriter.h"
#include "files/sendAhead.h"
#include "sys/executeCommand.h"
#include "syslogger/syslogger.h"
#include "utils/devpath.h"
#include "utils/format.h"

namespace files {
namespace {

// A source of the transfer and what is done with it at the end.
struct Source {
  std::unique_ptr<utils::Reader> reader;
  std::string entryName;   // its name inside an archive
  std::string deleteAfter; // the capture file, deleted once it went out whole
};

// Base name as the platform's path library gives it: "." for an empty path,
// "/" for a root, trailing slashes ignored.
std::string baseName(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

utils::Expected<Source> openSource(const std::string& target, const std::string& path, const GetFileEnv& env) {
  if (target == "NULL") {
    // The manager names a path on the device itself.
    auto f = utils::FileReader::Open(path);
    if (!f) return utils::Fail(utils::Sprintf("Cannot open file: %v", f.error()));
    return Source{std::move(*f), baseName(path), ""};
  }
  if (target == "GATEWAY_LOGS") {
    auto r = logsReader();
    if (!r) return utils::Fail(utils::Sprintf("Cannot open logs: %v", r.error()));
    return Source{std::move(*r), "messages.txt", ""};
  }
  if (target == "GATEWAY_PACKET_CAPTURE_LOGS") {
    auto name = env.captureName ? env.captureName() : std::string();
    if (!name) return utils::Fail("cannot open file: " + name.error().message);
    if (name->empty()) return utils::Fail("cannot open file: no packet capture file has been recorded");
    std::string file = utils::DevicePath("/vlmr/logs/" + *name);
    auto f = utils::FileReader::Open(file);
    if (!f) return utils::Fail(utils::Sprintf("cannot open file: %v", f.error()));
    return Source{std::move(*f), *name, file};
  }
  return utils::Fail("Unknown request target");
}

utils::Status copyAll(utils::Reader& from, Output& to) {
  std::array<char, 32768> buf;
  for (;;) {
    auto r = from.Read(buf);
    if (r.n > 0) {
      if (auto st = to.Write(std::string_view(buf.data(), r.n)); !st) return st;
    }
    if (r.err) return std::unexpected(*r.err);
    if (r.eof) return {};
  }
}

}  // namespace

utils::Expected<std::unique_ptr<utils::Reader>> logsReader() {
  std::vector<LogFile> logs = ListLogFiles();
  auto script = sys::ExecuteCmd(utils::DevicePath("/vlmr/scripts/logFunctions.sh"), {});
  if (!script) return std::unexpected(script.error());
  std::vector<std::unique_ptr<utils::Reader>> parts;
  parts.push_back(std::make_unique<utils::StringReader>(std::move(*script)));
  for (const auto& log : logs) {
    std::string path = utils::DevicePath(log.Path());
    parts.push_back(utils::NewLazyReader(utils::MakeOpener([path]() -> utils::Expected<std::unique_ptr<utils::Reader>> {
      auto f = utils::FileReader::Open(path);
      if (!f) return std::make_unique<utils::StringReader>("");  // a missing log is skipped
      return std::unique_ptr<utils::Reader>(std::move(*f));
    })));
  }
  return std::unique_ptr<utils::Reader>(utils::NewConcat(std::move(parts)));
}

namespace {

void serveGetFile(avro::MessageContext& ctx, const GetFileEnv& env, std::string& sid, std::optional<partWriter>& pw) {
  auto reader = ctx.BodyReader();
  if (!reader) {
    // A GetFile envelope without a body: nothing names the file.
    utils::Error err("Decoding errors: [GetFile request has no body]");
    ctx.SendDecodingError(err);
    syslogger::Errorf("Bad request body: %v", err);
    return;
  }
  sid = reader->GetString("streamId");
  std::string target = reader->GetEnumValue("target");
  std::string path = reader->GetString("path");
  bool compressed = reader->GetBool("compressed", false);
  bool archived = reader->GetBool("archived", false);
  if (auto st = reader->Errors(); !st) {
    ctx.SendDecodingError(st.error());
    syslogger::Errorf("Bad request body: %v", st.error());
    return;
  }
  syslogger::Debugf("GetFile request parameters: streamId = %s,target = %v, path = %s, compressed = %v, archived = %v",
                    sid, target, path, compressed, archived);

  auto source = openSource(target, path, env);
  if (!source) {
    syslogger::Error(source.error());
    sendError(ctx, sid, source.error());
    return;
  }

  pw.emplace(ctx, sid);
  // A compressed form is sent by a task of its own while the next bytes
  // are compressed; raw bytes cost too little to gain from it.
  std::optional<SendAhead> ahead;
  if (compressed) ahead.emplace(*pw);
  Sink& sink = ahead ? static_cast<Sink&>(*ahead) : *pw;
  std::unique_ptr<Output> out;
  if (archived) {
    auto z = NewZipOutput(sink, source->entryName, compressed);
    if (!z) {
      syslogger::Errorf("Unable to zip file: %v", z.error());
      sendError(ctx, sid, z.error());
      pw->MarkClosed();
      (void)utils::TryClose(*source->reader);
      return;
    }
    out = std::move(*z);
  } else if (compressed) {
    out = NewGzipOutput(sink);
  } else {
    out = NewRawOutput(sink);
  }

  auto failed = [&](const utils::Error& err) {
    syslogger::Errorf("Error executing request: %v", err);
    sendError(ctx, sid, err);
    pw->MarkClosed();
  };
  syslogger::Debug("Executing request...");
  if (auto st = copyAll(*source->reader, *out); !st) {
    if (ahead) (void)ahead->Finish();
    failed(st.error());
  }
  // The trailing bytes complete the output: without them it is no success.
  if (auto st = out->Close(); !st && !pw->Closed()) {
    if (ahead) (void)ahead->Finish();
    failed(st.error());
  }
  if (ahead) {
    if (auto st = ahead->Finish(); !st && !pw->Closed()) failed(st.error());
  }
  // A capture that did not go out whole stays for another try; one that did
  // is gone by the time the manager reads the final answer.
  (void)pw->Close([&] {
    if (!source->deleteAfter.empty()) ::unlink(source->deleteAfter.c_str());
  });
  (void)utils::TryClose(*source->reader);
}

}  // namespace

void handleGetFile(avro::MessageContext& ctx, const GetFileEnv& env) {
  syslogger::Debug("Handling GetFile request on /files...");
  if (env.onGetFile) env.onGetFile();
  std::string sid;
  std::optional<partWriter> pw;
  try {
    serveGetFile(ctx, env, sid, pw);
  } catch (const std::exception& e) {
    // No memory for a buffer, a list too long: this request fails, the
    // connection goes on serving.
    syslogger::Errorf("Error executing request: %v", e.what());
    if (!pw || !pw->Closed()) {
      try {
        sendError(ctx, sid, utils::Error(e.what()));
      } catch (const std::exception&) {
      }
      if (pw) pw->MarkClosed();
    }
  }
}

std::unique_ptr<Handler> NewHandler(const std::string& serialNumber, GetFileEnv env) {
  auto h = std::make_unique<Handler>();
  h->registry = avro::NewRegistry(serialNumber);
  h->registry->RegisterHandler(kGetFile, [env = std::move(env)](avro::MessageContext& ctx) { handleGetFile(ctx, env); });
  return h;
}

}  // namespace files
