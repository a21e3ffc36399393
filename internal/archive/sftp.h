// SFTP: the connection the SFTP store needs, our own minimal version-3
// client over a byte channel, and the full client of the SSH library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/archive/net.h"
#include "internal/archive/path_error.h"
#include "internal/archive/store.h"
#include "internal/base/error.h"

namespace quorvane::archive {

// A two-way byte stream that carries the SFTP subsystem: the SSH channel in
// use, or one end of a local pair in tests.
class SftpChannel {
 public:
  virtual ~SftpChannel() = default;
  // Writes all of data, or fails once the deadline has passed.
  virtual base::Status Write(std::span<const uint8_t> data, Deadline deadline) = 0;
  // Reads exactly buf.size() bytes, or fails (the end of the stream, the deadline).
  virtual base::Status ReadFull(std::span<uint8_t> buf, Deadline deadline) = 0;
  // Ends the stream: the other side reads the end.
  virtual void Close() = 0;
};

// Two channels joined to each other on this machine (tests talk to a
// scripted server through them).
base::Result<std::pair<std::unique_ptr<SftpChannel>, std::unique_ptr<SftpChannel>>> ChannelPair();

// The operations the SFTP store needs of an SFTP connection; paths use "/".
class SftpConn {
 public:
  virtual ~SftpConn() = default;
  virtual base::Status Close() = 0;
  // Opens a new file for writing; fails when it exists.
  virtual base::Result<std::unique_ptr<WriteCloser>> Create(const std::string& path) = 0;
  virtual base::Result<std::unique_ptr<ReadCloser>> Open(const std::string& path) = 0;
  // The entries of one folder without "." and "..".
  virtual base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Status RemoveDirectory(const std::string& path) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual base::Status Mkdir(const std::string& path) = 0;
  // Whether the server offers hard links (the extension hardlink@openssh.com).
  virtual bool HasHardlink() = 0;
  // Gives the file `from` the new name `to` as well, refusing a `to` that
  // exists (base::ErrExist): a file written whole under a name of its own
  // appears under `to` at once or not at all.
  virtual base::Status Hardlink(const std::string& from, const std::string& to) = 0;
  // Makes the folder and its missing parents; a folder made meanwhile by
  // another client counts as made.
  base::Status MkdirAll(const std::string& path);
};

struct MiniSftpOptions {
  // Longest wait for the answer to one request: a stalled server fails the
  // waiting call instead of holding every task that shares the client.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(120)};
};

// Our own SFTP version 3 client: one request at a time, each answer matched
// by its request ID.
class MiniSftp : public SftpConn {
 public:
  static base::Result<std::unique_ptr<MiniSftp>> Start(std::unique_ptr<SftpChannel> ch,
                                                       MiniSftpOptions opts = {});
  ~MiniSftp() override;

  base::Status Close() override;
  base::Result<std::unique_ptr<WriteCloser>> Create(const std::string& path) override;
  base::Result<std::unique_ptr<ReadCloser>> Open(const std::string& path) override;
  base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override;
  base::Status Remove(const std::string& path) override;
  base::Status RemoveDirectory(const std::string& path) override;
  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Status Mkdir(const std::string& path) override;
  bool HasHardlink() override;
  base::Status Hardlink(const std::string& from, const std::string& to) override;
  // The extensions named in the server's VERSION answer, with their versions.
  const std::vector<std::pair<std::string, std::string>>& Extensions() const { return extensions_; }

  struct Answer {
    uint8_t type = 0;
    std::string payload;  // after the request ID
  };
  // One request and its answer; `fields` follow the request ID.
  base::Result<Answer> Call(uint8_t type, std::string_view fields);

 private:
  MiniSftp(std::unique_ptr<SftpChannel> ch, MiniSftpOptions opts);
  base::Result<std::string> readPacket(Deadline deadline);
  base::Result<std::string> openHandle(uint8_t type, std::string_view fields, const std::string& path);
  base::Status expectStatus(uint8_t type, std::string_view fields, const std::string& path);

  std::unique_ptr<SftpChannel> ch_;
  MiniSftpOptions opts_;
  std::mutex mu_;
  uint32_t nextID_ = 0;
  std::vector<std::pair<std::string, std::string>> extensions_;
  // Set once the stream lost step with the server (a timed-out or unmatched
  // answer may still arrive); every later request fails at once.
  std::optional<base::Error> broken_;
  bool closed_ = false;
};

// Texts of the minimal client's failures.
inline constexpr std::string_view kSftpNotSftp = "the server does not speak SFTP";
inline constexpr std::string_view kSftpBadLength = "the SFTP server sent a packet of unusable length";
inline constexpr std::string_view kSftpOtherRequest = "the SFTP server answered another request";
inline constexpr std::string_view kSftpShortStatus = "the SFTP server sent a short status";
inline constexpr std::string_view kSftpUnexpected = "the SFTP server sent an unexpected answer";
inline constexpr std::string_view kSftpNoHandle = "the SFTP server sent no handle";
inline constexpr std::string_view kSftpBadListing = "the SFTP server sent a listing that cannot be read";
inline constexpr std::string_view kSftpHardlink = "hardlink@openssh.com";

}  // namespace quorvane::archive
