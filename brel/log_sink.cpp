#include "brel/log_sink.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-base/log/rotate.h"
#include "brel/execution_context.h"
#include "brel/relay.h"

namespace brel::log_sink {

namespace blog = brel_base::log;

namespace {

// Writes queued lines on its own thread, so that logging never waits for the disk.
class Writer {
 public:
  explicit Writer(blog::DatedLogFile file) : file_(std::move(file)) {
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), "log-writer");
    thread_.detach();  // lives as long as the process
  }

  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !lines_.empty(); });
      std::deque<std::string> batch;
      batch.swap(lines_);
      lock.unlock();
      for (const auto& line : batch) write_line(line);
      lock.lock();
    }
  }

  // A line whose write fails is counted; the next line that can be written is preceded by
  // one line that says how many were lost.
  void write_line(const std::string& line) {
    if (lost_ != 0) {
      const std::string note = format_line(static_cast<std::uint32_t>(blog::LogLevel::Warn), "-", "brel::log",
                                           fmt::format("{} log line{} could not be written", lost_,
                                                       lost_ == 1 ? "" : "s"));
      if (!written_whole(note)) {
        ++lost_;
        return;
      }
      lost_ = 0;
    }
    if (!written_whole(line)) ++lost_;
  }

  bool written_whole(const std::string& text) {
    auto written = file_.write(text);
    return written && *written == text.size();
  }

  std::uint64_t lost_ = 0;  // the writer thread's alone

  blog::DatedLogFile file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  std::thread thread_;
};

std::atomic<Writer*> g_writer{nullptr};

void sink(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
          std::size_t message_len) {
  if (level < static_cast<std::uint32_t>(blog::LogLevel::Debug)) return;
  const std::string_view text(message, message_len);
  if (Writer* writer = g_writer.load(std::memory_order_acquire)) {
    auto context = runtime::ExecutionContext::try_current();
    const std::string correlation_id = context ? context->log_correlation_id() : std::string("-");
    writer->push(format_line(level, correlation_id, std::string_view(target, target_len), text));
  }
  runtime::forward_log_record(level, text);
}

}  // namespace

std::string format_line(std::uint32_t level, std::string_view correlation_id, std::string_view target,
                        std::string_view message) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto seconds = time_point_cast<std::chrono::seconds>(now);
  const auto micros = duration_cast<microseconds>(now - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  // Texts may come from the host (paths, ids): escaped, they cannot end the line early.
  return fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z] [{}] [{}] [{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros, correlation_id,
                     blog::level_name(level), relay::escape_for_log(target), relay::escape_for_log(message));
}

void install() {
  blog::set_sink(&sink);
  blog::set_min_level(static_cast<std::uint32_t>(blog::LogLevel::Debug));
}

WriterOutcome install_writer(const std::filesystem::path& directory, const std::string& prefix,
                             std::uint64_t file_count) {
  auto file = blog::DatedLogFile::open(directory, prefix, file_count);
  if (!file) return WriterOutcome::Failed;
  if (g_writer.load(std::memory_order_acquire) != nullptr) return WriterOutcome::Discarded;
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (g_writer.load(std::memory_order_acquire) != nullptr) return WriterOutcome::Discarded;
  g_writer.store(new Writer(std::move(*file)), std::memory_order_release);  // never freed: used until exit
  return WriterOutcome::Installed;
}

}  // namespace brel::log_sink
