// What is particular to the remote-instance provider, against a fake link that records every
// call and answers from a script: the requests it sends, how replies become entries and
// addresses, the replacement of a written file only once the new one is complete, writes into
// an existing file's content through a local copy, and that a reply saying the operation failed
// is a failure.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "api/localfs/apilocalfile.h"
#include "api/quorvalent/apiquorvalent.h"
#include "config/settings.h"
#include "core/globalvars.h"
#include "entry/entry.h"
#include "entry/local_tmp_file.h"
#include "quorvalent.pb.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// Requests are kept as text so that a test can compare a whole message at once. A false value such
// as "force_refresh: false" is printed only when the field tracks presence and was set, so the
// comparison also tells set from unset.
struct Call {
  std::string method;
  std::string request;  // the request's text form
};

using Answer = std::function<RemoteResult<RemoteMessage>(const google::protobuf::Message&)>;

// Makes a new message of the same concrete type and copies the content into it. The reply owns its
// copy, so one scripted message can answer many calls.
RemoteResult<RemoteMessage> reply(const google::protobuf::Message& m) {
  RemoteMessage out(m.New());
  out->CopyFrom(m);
  return out;
}

RemoteResult<RemoteMessage> status(std::uint32_t code, std::string text) {
  return std::unexpected(RemoteStatus{code, std::move(text), std::nullopt});
}

// Hands out the scripted items in order, then nullopt for the end of the stream. An error is an
// item like the others, so a stream can break off after good pages.
class ScriptStream final : public RemoteStream {
 public:
  explicit ScriptStream(std::deque<RemoteResult<RemoteMessage>> items) : items_(std::move(items)) {}
  awaitable<std::optional<RemoteResult<RemoteMessage>>> next() override {
    if (items_.empty()) co_return std::nullopt;
    // Moved out before the pop, which destroys the element at the front.
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return std::move(item);
  }

 private:
  std::deque<RemoteResult<RemoteMessage>> items_;
};

// Answers each method from a queue of answers (the last one repeats).
class FakeLink final : public RemoteLink {
 public:
  // Unary calls and opened streams share this one log in the order they arrive; uploads are not in
  // it but in their own list. A test that finds it empty has therefore not ruled out an upload.
  std::vector<Call> calls;
  std::map<std::string, std::deque<Answer>> answers;
  // One queue for streams of whatever method: the next stream opened takes all that is queued, so
  // a test must queue the pages before the call that reads them.
  std::deque<RemoteResult<RemoteMessage>> stream_items;

  awaitable<RemoteResult<RemoteMessage>> unary(std::string_view method, const google::protobuf::Message& request) override {
    calls.push_back({std::string(method), request.ShortDebugString()});
    auto& queue = answers[std::string(method)];
    // A method without a script gets an error reply instead of ending the test run. The provider
    // sees it as a failed call, and the text names the missing method.
    if (queue.empty()) co_return status(12, "no answer scripted for " + std::string(method));
    // Copied, because the pop below may destroy the queued function. With two answers queued, the
    // first call gets the first and the second and later calls get the second.
    Answer a = queue.front();
    if (queue.size() > 1) queue.pop_front();
    co_return a(request);
  }
  awaitable<RemoteResult<std::unique_ptr<RemoteStream>>> server_stream(std::string_view method,
                                                                       const google::protobuf::Message& request) override {
    calls.push_back({std::string(method), request.ShortDebugString()});
    co_return std::make_unique<ScriptStream>(std::move(stream_items));
  }
  // Each upload's file, answered from `upload_answers` (the last one repeats).
  std::vector<RemoteUploadFile> uploads;
  // The function gets the recorded file itself, so it can report an upload id through the file's
  // callback or read the content as the other instance would.
  std::deque<std::function<Result<void>(RemoteUploadFile&)>> upload_answers;
  ApiTask<void> remote_upload(RemoteUploadFile file) override {
    // Recorded before the answer is chosen, so attempts that fail are listed too, with the upload
    // id the provider offered.
    uploads.push_back(file);
    if (upload_answers.empty()) co_return fail(ErrorKind::Other, "no upload answer scripted");
    auto a = upload_answers.front();
    if (upload_answers.size() > 1) upload_answers.pop_front();
    co_return a(uploads.back());
  }
  // The method names in call order, for tests that care about the sequence and not about the
  // requests.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }
};

// The outcome carried inside a reply: the call itself succeeds even when success is false, so the
// provider has to look into the message to notice the failure.
pb::FileOperationResult operation(bool success, std::string message = {}) {
  pb::FileOperationResult r;
  r.set_success(success);
  r.set_error_message(std::move(message));
  return r;
}

class QuorvalentProvider : public ::testing::Test {
 protected:
  // The order matters: the connector must be in place before a call needs a link, the provider
  // must exist before its user can be mapped to a root, and the entries are made with that
  // provider.
  void SetUp() override {
    link_ = std::make_shared<FakeLink>();
    set_remote_connector([link = link_](RemoteLinkOptions options)
                             -> awaitable<std::expected<std::shared_ptr<RemoteLink>, RemoteConnectError>> {
      // The provider's own link carries metadata, unlike the token probe of the login.
      EXPECT_TRUE(options.with_metadata);
      co_return std::shared_ptr<RemoteLink>(link);
    });
    api_ = QuorvalentAPI::create(QuorvalentLogin{"http://127.0.0.1:19798", "tok", false, true}, default_downloader_config());
    // The account is mounted at "/B", and that part is cut off in requests: an entry at
    // "/B/d/a.bin" here is "/d/a.bin" for the other instance, and the account folder itself is
    // "/".
    set_quorvalent_root_lookup([user = api_->user()](std::string_view u) -> std::optional<std::string> {
      if (u == user) return std::string("/B");
      return std::nullopt;
    });
    root_ = entry_new(new_entry("/", "/", FileType::Directory, 0), *api_);
    cloud_ = child("B", FileType::Directory, 0, root_);
  }
  void TearDown() override {
    // Both hooks are set through free functions and outlast the fixture unless they are emptied,
    // so the next test would otherwise meet this one's link and root.
    set_remote_connector({});
    set_quorvalent_root_lookup({});
  }
  // The entry starts without an id, so its remote path has to come from its name and its chain of
  // parents. Use remote_file for an entry that already has an id.
  EntryHandle child(std::string name, FileType type, std::uint64_t size, const EntryHandle& parent) {
    EntryHandle e = entry_new(new_entry(std::nullopt, std::move(name), type, size), *api_);
    entry_set_parent(*e, parent);
    return e;
  }
  // Appends to the method's queue, so calling it twice for one method scripts a sequence. To
  // replace an answer, clear the queue first.
  void answer(const std::string& method, Answer a) { link_->answers[method].push_back(std::move(a)); }

  std::shared_ptr<FakeLink> link_;
  std::shared_ptr<QuorvalentAPI> api_;
  EntryHandle root_;
  EntryHandle cloud_;
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The other instance pulls the file to the account's path there; the key of an attempt that
// failed is offered again by the next one, and a finished upload's key is never reused.
TEST_F(QuorvalentProvider, UploadGoesToTheRemotePathAndResumesAFailedAttemptsKey) {
  EntryHandle parent = child("d", FileType::Directory, 0, cloud_);
  EntryHandle file = child("a.bin", FileType::RegularFile, 1234, parent);
  link_->upload_answers.push_back([](RemoteUploadFile& f) -> Result<void> {
    // The id is reported before the failure, as for an upload that broke off after it was
    // registered; without this report there would be no key to offer again.
    f.on_upload_id("up-1");
    return fail(ErrorKind::ConnectionRefused, "receiver unreachable");
  });
  link_->upload_answers.push_back([](RemoteUploadFile& f) -> Result<void> {
    f.on_upload_id("up-1");
    return {};
  });
  auto first = run_sync(api_->upload(file, nullptr, false, nullptr));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::ConnectionRefused);
  ASSERT_TRUE(run_sync(api_->upload(file, nullptr, false, nullptr)));
  // A third upload of the same file, answered by the repeated last script, shows that success
  // dropped the key.
  ASSERT_TRUE(run_sync(api_->upload(file, nullptr, false, nullptr)));
  ASSERT_EQ(link_->uploads.size(), 3u);
  EXPECT_EQ(link_->uploads[0].remote_path, "/d/a.bin");
  EXPECT_EQ(link_->uploads[0].size, 1234u);
  // Offered over the three attempts: no key, then "up-1" from the failed attempt, then no key
  // again because the second one finished.
  EXPECT_EQ(link_->uploads[0].upload_id, std::nullopt);
  EXPECT_EQ(link_->uploads[1].upload_id, std::optional<std::string>("up-1"));
  EXPECT_EQ(link_->uploads[2].upload_id, std::nullopt);
  // The entry was made without an id; a finished upload gives it one built from the prefix and the
  // remote path.
  EXPECT_EQ(entry_id(*file), api_->entry_id_prefix() + "/d/a.bin");
}

TEST_F(QuorvalentProvider, ReplacingAnExistingFileKeepsItUntilTheNewOneIsClosed) {
  EntryHandle parent = child("d", FileType::Directory, 0, cloud_);
  // Creating the file sends nothing yet. The handle number, 7, comes back below as part of the
  // temporary name.
  EntryHandle file = run_sync(api_->create_file(parent, "a.txt", 7, 0, false)).value();
  entry_set_parent(*file, parent);
  // The first attempt uses the file's own name and is refused because it exists; the second, under
  // the temporary name, gets handle 41.
  answer("CreateFile", [](auto&) { return status(6, "exists"); });
  answer("CreateFile", [](auto&) {
    pb::CreateFileResult r;
    r.set_file_handle(41);
    return reply(r);
  });
  answer("WriteToFile", [](const google::protobuf::Message& m) {
    pb::WriteFileResult r;
    // Echoes the requested length, so the two writes report 10 and 2 bytes as complete.
    r.set_bytes_written(static_cast<const pb::WriteFileRequest&>(m).length());
    return reply(r);
  });
  ASSERT_EQ(run_sync(api_->write(file, 7, 0, bytes_of("0123456789"))).value(), 10u);
  ASSERT_EQ(run_sync(api_->write(file, 7, 10, bytes_of("ab"))).value(), 2u);
  // Nothing of the old file has gone while the new content is written.
  EXPECT_EQ(link_->methods(), (std::vector<std::string>{"CreateFile", "CreateFile", "WriteToFile", "WriteToFile"}));
  // Call 0 was the refused attempt, so call 1 is the one with the temporary name. It must be made
  // in the same folder, because the later swap consists of renames, which do not leave the folder.
  EXPECT_NE(link_->calls[1].request.find(".a.txt.qv-7.part"), std::string::npos) << link_->calls[1].request;
  EXPECT_NE(link_->calls[1].request.find("parent_path: \"/d\""), std::string::npos) << link_->calls[1].request;
  EXPECT_NE(link_->calls[3].request.find("start_pos: 10"), std::string::npos);

  // Scripted only after the writes. The swap's calls belong to the close, and the list compared
  // above would already have shown one sent earlier.
  answer("CloseFile", [](auto&) { return reply(operation(true)); });
  answer("DeleteFile", [](auto&) { return reply(operation(true)); });
  answer("RenameFile", [](auto&) { return reply(operation(true)); });
  ASSERT_TRUE(run_sync(api_->close_file(file, 7)));
  EXPECT_EQ(link_->methods(), (std::vector<std::string>{"CreateFile", "CreateFile", "WriteToFile", "WriteToFile",
                                                        "CloseFile", "RenameFile", "RenameFile", "DeleteFile"}));
  // The swap in order: the old file steps aside, the finished one takes the name, and only then is
  // the old one deleted. At no step is the old content deleted before the new one is in place.
  EXPECT_EQ(link_->calls[5].request, "the_file_path: \"/d/a.txt\" new_name: \".a.txt.qv-replaced\"");
  EXPECT_EQ(link_->calls[6].request, "the_file_path: \"/d/.a.txt.qv-7.part\" new_name: \"a.txt\"");
  EXPECT_EQ(link_->calls[7].request, "path: \"/d/.a.txt.qv-replaced\" force_refresh: false");
  // The handle is gone: closing again makes no call.
  ASSERT_TRUE(run_sync(api_->close_file(file, 7)));
  EXPECT_EQ(link_->calls.size(), 8u);
}

TEST_F(QuorvalentProvider, ANewFileIsWrittenUnderItsOwnName) {
  EntryHandle file = run_sync(api_->create_file(cloud_, "n.bin", 3, 0, false)).value();
  entry_set_parent(*file, cloud_);
  EXPECT_EQ(entry_id(*file), api_->entry_id_prefix() + "/n.bin");
  // Created and closed without writes: the other instance is never asked.
  ASSERT_TRUE(run_sync(api_->close_file(file, 3)));
  // The creation is put off until there is something to write, so a handle that is opened and
  // closed without writes leaves no trace in the log.
  EXPECT_TRUE(link_->calls.empty());

  file = run_sync(api_->create_file(cloud_, "n.bin", 4, 0, false)).value();
  entry_set_parent(*file, cloud_);
  answer("CreateFile", [](auto&) {
    pb::CreateFileResult r;
    r.set_file_handle(9);
    return reply(r);
  });
  // The creation succeeds and the write fails, which separates the two: the provider has a remote
  // handle but no bytes were accepted.
  answer("WriteToFile", [](auto&) { return status(14, "gone"); });
  auto failed = run_sync(api_->write(file, 4, 0, bytes_of("x")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::NotConnected);
  // The first call of the whole test, since handle 3 made none. The file did not exist there, so
  // it gets its real name and no temporary one.
  EXPECT_EQ(link_->calls[0].request, "parent_path: \"/\" file_name: \"n.bin\"");
  // The mapping stays: the next write goes straight to the file.
  (void)run_sync(api_->write(file, 4, 1, bytes_of("y")));
  EXPECT_EQ(link_->methods(), (std::vector<std::string>{"CreateFile", "WriteToFile", "WriteToFile"}));
  answer("CloseFile", [](auto&) { return reply(operation(true)); });
  ASSERT_TRUE(run_sync(api_->close_file(file, 4)));
  // Nothing was replaced, so the close is the last call and no rename follows.
  EXPECT_EQ(link_->methods().back(), "CloseFile");
}

// Local copies live in the fixture's own folders.
class QuorvalentLocalCopy : public QuorvalentProvider {
 protected:
  void SetUp() override {
    // The base goes first because it makes the provider and the entries. Then the process-wide
    // data folder and settings are saved before they are pointed at this fixture's folder, so that
    // TearDown can put them back.
    QuorvalentProvider::SetUp();
    saved_data_dir_ = data_dir_string();
    saved_settings_ = system_settings_clone();
    set_data_dir((dir_.path() / "data").string());
    // The folder is made before the settings name it as the place for temporary files.
    std::filesystem::create_directories(dir_.path() / "tmp");
    auto s = system_settings_clone();
    s.temp_file_location = dir_.path() / "tmp";
    replace_system_settings(s);
  }
  void TearDown() override {
    // The filter keeps nothing, so the table lets go of its open local files while the settings
    // and folders they were made under are still in force.
    LOCAL_FS_ROOT_API()->openfile_table().retain([](const auto&, const auto&) { return false; });
    replace_system_settings(saved_settings_);
    set_data_dir(saved_data_dir_);
    QuorvalentProvider::TearDown();
  }
  // A file the other instance holds, as its listing shows it.
  EntryHandle remote_file(std::string name, std::uint64_t size) {
    // Unlike child, this gives the entry an id from the start, made of the prefix and the path,
    // which marks it as a file that exists on the other instance.
    EntryHandle e = entry_new(new_entry(api_->entry_id_prefix() + "/" + name, name, FileType::RegularFile, size), *api_);
    entry_set_parent(*e, cloud_);
    return e;
  }
  // Reads the copy straight from disk, past the provider; the local entry's id is its file path.
  // The result is cut to the bytes really read, so a copy that is too short compares as a shorter
  // string and not as padding.
  static std::string local_bytes(const LocalTmpFile& record, std::uint64_t offset, std::size_t n) {
    std::ifstream f(entry_id(*record.local), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::string out(n, '\0');
    f.read(out.data(), static_cast<std::streamsize>(n));
    out.resize(static_cast<std::size_t>(f.gcount()));
    return out;
  }
  // Scripts a whole replacement: the file's own name is refused, the temporary name gets handle
  // 52, and the close, renames and delete succeed. The two CreateFile answers must stay in this
  // order and come first in an empty queue.
  void answer_replacement() {
    answer("CreateFile", [](auto&) { return status(6, "exists"); });
    answer("CreateFile", [](auto&) {
      pb::CreateFileResult r;
      r.set_file_handle(52);
      return reply(r);
    });
    answer("CloseFile", [](auto&) { return reply(operation(true)); });
    answer("DeleteFile", [](auto&) { return reply(operation(true)); });
    answer("RenameFile", [](auto&) { return reply(operation(true)); });
  }

  TempDir dir_;
  std::string saved_data_dir_;
  SystemSettings saved_settings_;
};

// A write into an existing file's content keeps every other byte: it goes to a local copy whose
// unwritten bytes stay the remote file's, and the other instance's file is not touched until the
// upload of the whole new content; a failed upload leaves it as it was and keeps the copy.
TEST_F(QuorvalentLocalCopy, AWriteIntoAnExistingFileKeepsItsOtherBytes) {
  EntryHandle file = remote_file("big.bin", 4096);
  // Taken before the write, because the checks below compare the remembered remote id with the one
  // the file had at the start.
  const std::string old_id = entry_id(*file);
  ASSERT_TRUE(run_sync(api_->open_file(file, 11, 0)));
  ASSERT_EQ(run_sync(api_->write(file, 11, 100, bytes_of("patch"))).value(), 5u);
  EXPECT_TRUE(link_->calls.empty()) << link_->methods().front();
  auto record = entry_local_entry(*file);
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->source) << "the unwritten bytes must come from the remote file";
  // Ranges include their last byte: 5 bytes written at offset 100 cover 100 to 104.
  EXPECT_EQ(written_ranges_copy(*record), (std::vector<ByteRange>{{100, 104}}));
  EXPECT_EQ(local_bytes(*record, 100, 5), "patch");
  // Remembered, so a restart binds the copy to the remote file again.
  EXPECT_EQ(entry_replaced_id(*file), std::optional<std::string>(old_id));
  // Closing does not send the content; that waits for the upload further down.
  ASSERT_TRUE(run_sync(api_->close_file(file, 11)));
  EXPECT_TRUE(link_->calls.empty());

  std::string uploaded;
  link_->upload_answers.push_back([](RemoteUploadFile&) -> Result<void> {
    return fail(ErrorKind::ConnectionRefused, "receiver unreachable");
  });
  link_->upload_answers.push_back([&](RemoteUploadFile& f) -> Result<void> {
    // Reads exactly the patched range, so the answer must come from the local copy and needs no
    // remote byte.
    auto piece = run_sync(f.read(100, 5));
    if (!piece) return fail(piece.error());
    uploaded.assign(piece->begin(), piece->end());
    return {};
  });
  ASSERT_FALSE(run_sync(api_->upload(file, nullptr, false, nullptr)));
  // After the failed upload, both the remembered id and the very same local record must still be
  // there, or the next attempt would have nothing to send.
  EXPECT_EQ(entry_replaced_id(*file), std::optional<std::string>(old_id));
  EXPECT_EQ(entry_local_entry(*file), record);
  ASSERT_TRUE(run_sync(api_->upload(file, nullptr, false, nullptr)));
  ASSERT_EQ(link_->uploads.size(), 2u);
  EXPECT_EQ(link_->uploads[1].remote_path, "/big.bin");
  // The size is that of the whole file, not of the 5 patched bytes: the upload replaces the
  // content in full.
  EXPECT_EQ(link_->uploads[1].size, 4096u);
  EXPECT_EQ(uploaded, "patch");
  // The upload replaced the file under its own path: there is no old version left to delete.
  EXPECT_EQ(entry_replaced_id(*file), std::nullopt);
  // Only reads of the remote bytes (a read-ahead may ask for the address): nothing changed there.
  for (const auto& m : link_->methods()) EXPECT_EQ(m, "GetDownloadUrlPath");
}

// Changes of length: only a cut to 0 makes the handle write the file anew (old file kept until
// close, also when nothing is written); any other length goes to a local copy, with the
// remote bytes as its source unless the handle made the file.
TEST_F(QuorvalentLocalCopy, LengthChangesReplaceOnlyWhenEmptied) {
  {
    SCOPED_TRACE("emptied and closed");
    EntryHandle file = remote_file("e.txt", 300);
    answer_replacement();
    // Handle 21 cuts the 300 bytes to 0. Nothing is sent until the close, so the remote file keeps
    // its content for as long as the handle is open.
    ASSERT_TRUE(run_sync(api_->truncate(file, 21, 0, 0)));
    EXPECT_TRUE(link_->calls.empty());
    ASSERT_TRUE(run_sync(api_->close_file(file, 21)));
    // No WriteToFile appears, yet the file is replaced: the close creates an empty one under the
    // temporary name and swaps it in.
    EXPECT_EQ(link_->methods(), (std::vector<std::string>{"CreateFile", "CreateFile", "CloseFile", "RenameFile",
                                                          "RenameFile", "DeleteFile"}));
    EXPECT_EQ(link_->calls[3].request, "the_file_path: \"/e.txt\" new_name: \".e.txt.qv-replaced\"");
    EXPECT_FALSE(entry_local_entry(*file));
  }
  {
    SCOPED_TRACE("emptied and written");
    link_->calls.clear();
    // The last answer of a queue stays and repeats. Without this, the old handle reply would come
    // before the new "exists" one, and the sequence would start wrongly.
    link_->answers.clear();
    EntryHandle file = remote_file("w.txt", 300);
    answer_replacement();
    answer("WriteToFile", [](auto&) {
      pb::WriteFileResult r;
      r.set_bytes_written(3);
      return reply(r);
    });
    ASSERT_TRUE(run_sync(api_->truncate(file, 22, 0, 0)));
    ASSERT_EQ(run_sync(api_->write(file, 22, 0, bytes_of("new"))).value(), 3u);
    // Written anew under a temporary name: a length change now cannot be honoured.
    auto cut = run_sync(api_->truncate(file, 22, 1, 0));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::Unsupported);
    ASSERT_TRUE(run_sync(api_->close_file(file, 22)));
    // The refused length change in between leaves no call here and does not spoil the handle: the
    // close still finishes the swap.
    EXPECT_EQ(link_->methods(), (std::vector<std::string>{"CreateFile", "CreateFile", "WriteToFile", "CloseFile",
                                                          "RenameFile", "RenameFile", "DeleteFile"}));
    EXPECT_EQ(link_->calls[5].request, "the_file_path: \"/.w.txt.qv-22.part\" new_name: \"w.txt\"");
  }
  {
    SCOPED_TRACE("shortened");
    link_->calls.clear();
    EntryHandle file = remote_file("s.txt", 300);
    // A cut from 300 to 77 keeps bytes, so it needs a local copy that can fetch the first 77 from
    // the remote file. The close sends nothing, as the new content waits for an upload.
    ASSERT_TRUE(run_sync(api_->truncate(file, 23, 77, 0)));
    ASSERT_TRUE(run_sync(api_->close_file(file, 23)));
    EXPECT_TRUE(link_->calls.empty());
    auto record = entry_local_entry(*file);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->source);
  }
  {
    SCOPED_TRACE("a new file given a length");
    EntryHandle file = run_sync(api_->create_file(cloud_, "n.bin", 24, 0, false)).value();
    entry_set_parent(*file, cloud_);
    // Handle 24 made the file, so growing it to 4096 has no old bytes to fetch and no remote
    // version to remember for replacement.
    ASSERT_TRUE(run_sync(api_->truncate(file, 24, 4096, 0)));
    auto record = entry_local_entry(*file);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->source) << "a file the handle made has no remote bytes to keep";
    EXPECT_EQ(entry_replaced_id(*file), std::nullopt);
    ASSERT_TRUE(run_sync(api_->close_file(file, 24)));
    EXPECT_TRUE(link_->calls.empty());
  }
}

TEST_F(QuorvalentProvider, AReplySayingTheOperationFailedIsAFailure) {
  EntryHandle file = child("f", FileType::RegularFile, 1, cloud_);
  // The call succeeds and the refusal is inside the message; its text must reach the caller
  // unchanged.
  answer("DeleteFile", [](auto&) { return reply(operation(false, "locked by another process")); });
  auto deleted = run_sync(api_->delete_file(file, false));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "locked by another process");
  answer("RenameFile", [](auto&) { return reply(operation(false)); });
  // Here the refusal has no text at all, and it must still count as a failure.
  EXPECT_FALSE(run_sync(api_->rename_file(file, "g")));
  answer("MoveFile", [](auto&) { return reply(operation(true)); });
  ASSERT_TRUE(run_sync(api_->move_file(file, cloud_)));
  // The move still names "/f": the refused rename must not have changed the entry. The account
  // folder as target becomes "/".
  EXPECT_EQ(link_->calls.back().request,
            "the_file_paths: \"/f\" dest_path: \"/\" conflict_policy: Rename move_across_clouds: false "
            "handle_conflict_recursively: false");
  answer("DeleteFilePermanently", [](auto&) { return status(5, "no such item"); });
  // An id in another form is brought to a path before it is sent: "a\b" becomes "/a/b", with the
  // backslash turned and a leading slash added. The permanent flag selects the method.
  auto missing = run_sync(api_->delete_by_id("a\\b", true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "no such item");
  EXPECT_EQ(link_->calls.back().request, "path: \"/a/b\" force_refresh: false");
}

// The other instance's folders as a swap meets them: files by path, created files' handles, a
// rename that never overwrites. From the first CloseFile on, calls are counted: the one
// numbered `fail_at` fails, and with `ends` every later one too (this side's process ended).
class FolderLink final : public RemoteLink {
 public:
  // The whole state of the other instance, by full path. It survives alive_again, so a test can
  // let this side's process end and then look at what was left behind.
  std::map<std::string, std::string> files;
  std::optional<int> fail_at;
  bool ends = false;

  awaitable<RemoteResult<RemoteMessage>> unary(std::string_view method, const google::protobuf::Message& m) override {
    // Counting is off at -1 and starts with the first CloseFile, so the creation and the writes
    // before it can never be the failing call.
    if (method == "CloseFile" && counted_ < 0) counted_ = 0;
    if (counted_ >= 0) {
      const int n = counted_++;
      // A failing call returns before it touches the files, so it has no effect at all. With
      // fail_at 2 and ends set, calls 0 and 1 take effect while 2, 3 and later ones are refused.
      if (fail_at && (n == *fail_at || (ends && n > *fail_at))) co_return status(14, "unavailable");
    }
    co_return answer(method, m);
  }
  awaitable<RemoteResult<std::unique_ptr<RemoteStream>>> server_stream(std::string_view,
                                                                       const google::protobuf::Message& m) override {
    // Listings are neither counted nor failed, so they work even while calls are being refused.
    const std::string folder = static_cast<const pb::ListSubFileRequest&>(m).path();
    pb::SubFilesReply page;
    for (const auto& [path, content] : files) {
      if (parent_of(path) != folder) continue;
      auto* f = page.add_sub_files();
      // The id differs from the path on purpose. A provider that addressed the item by this id
      // would miss the file, since the files are kept by path.
      f->set_id("/host/folder" + path);
      f->set_full_path_name(path);
      f->set_name(path.substr(path.rfind('/') + 1));
      f->set_file_type(pb::File);
      f->set_size(content.size());
    }
    std::deque<RemoteResult<RemoteMessage>> items;
    items.push_back(reply(page));
    co_return std::make_unique<ScriptStream>(std::move(items));
  }
  // The names in a folder.
  std::vector<std::string> names_in(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& [path, content] : files)
      if (parent_of(path) == folder) out.push_back(path.substr(path.rfind('/') + 1));
    return out;
  }
  // Also stops the counting until the next CloseFile, so the calls a listing makes to tidy up are
  // not failed.
  void alive_again() {
    fail_at.reset();
    counted_ = -1;
  }

 private:
  // "/d/a.txt" gives "/d". For "/a.txt" the slash is at 0 and the cut would leave an empty string,
  // so the root is named outright.
  static std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
  }
  // The root already ends in a slash; without the special case, "/" and "a.txt" would give
  // "//a.txt", which matches no stored path.
  static std::string join(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
  }
  RemoteResult<RemoteMessage> answer(std::string_view method, const google::protobuf::Message& m) {
    if (method == "CreateFile") {
      const auto& r = static_cast<const pb::CreateFileRequest&>(m);
      const std::string path = join(r.parent_path(), r.file_name());
      if (files.contains(path)) return status(6, "exists");
      // Looking up the missing key inserts an empty file, so a created file is there before its
      // first write.
      files[path];
      // The handle keeps the path it was created with, and a rename does not update it. This holds
      // as long as writes through a handle come before the renames of the swap.
      handles_[next_handle_] = path;
      pb::CreateFileResult out;
      out.set_file_handle(next_handle_++);
      return reply(out);
    }
    if (method == "WriteToFile") {
      const auto& r = static_cast<const pb::WriteFileRequest&>(m);
      std::string& content = files[handles_.at(r.file_handle())];
      // Grows the content to reach the end of the write and never shrinks it: 4 bytes written at 3
      // with 2 more become 5. A gap is filled with zero bytes, and the replace below then always
      // starts inside the content.
      content.resize(std::max<std::size_t>(content.size(), r.start_pos() + r.buffer().size()));
      content.replace(r.start_pos(), r.buffer().size(), r.buffer());
      pb::WriteFileResult out;
      out.set_bytes_written(r.buffer().size());
      return reply(out);
    }
    if (method == "CloseFile") return reply(operation(true));
    if (method == "RenameFile") {
      const auto& r = static_cast<const pb::RenameFileRequest&>(m);
      auto from = files.find(r.the_file_path());
      if (from == files.end()) return status(5, "no such file");
      const std::string to = join(parent_of(r.the_file_path()), r.new_name());
      // Refusing a taken name is what makes the provider move the old file aside first; a rename
      // that overwrote would hide a wrong order of steps.
      if (files.contains(to)) return status(6, "name taken");
      // Inserting into a map leaves its iterators valid, so the source can still be read here. It
      // is erased only after its content has moved.
      files[to] = std::move(from->second);
      files.erase(r.the_file_path());
      return reply(operation(true));
    }
    if (method == "DeleteFile") {
      if (files.erase(static_cast<const pb::FileRequest&>(m).path()) == 0) return status(5, "no such file");
      return reply(operation(true));
    }
    return status(12, "not served: " + std::string(method));
  }

  int counted_ = -1;
  std::map<std::uint64_t, std::string> handles_;
  std::uint64_t next_handle_ = 1;
};

class QuorvalentReplace : public QuorvalentProvider {
 protected:
  void SetUp() override {
    QuorvalentProvider::SetUp();
    folder_ = std::make_shared<FolderLink>();
    // Takes the place of the recording link that the base installed, so calls in these tests act
    // on real folder state and not on a script.
    set_remote_connector([link = folder_](RemoteLinkOptions)
                             -> awaitable<std::expected<std::shared_ptr<RemoteLink>, RemoteConnectError>> {
      co_return std::shared_ptr<RemoteLink>(link);
    });
    // A new provider with the same login, made after the connector is replaced. The base's root
    // lookup is keyed by user and is not set again, so the login must stay the same. The entries
    // are remade because they belong to a provider.
    api_ = QuorvalentAPI::create(api_->login_info(), default_downloader_config());
    root_ = entry_new(new_entry("/", "/", FileType::Directory, 0), *api_);
    cloud_ = child("B", FileType::Directory, 0, root_);
    d_ = child("d", FileType::Directory, 0, cloud_);
  }
  // What a program saving a.txt anew does: create (truncating), write, close.
  Result<void> save(const std::string& content, std::uint64_t fh) {
    // The handle number goes into the temporary name, so saves with different handles do not
    // collide over a leftover of an earlier one.
    EntryHandle file = run_sync(api_->create_file(d_, "a.txt", fh, 0, false)).value();
    entry_set_parent(*file, d_);
    auto written = run_sync(api_->write(file, fh, 0, bytes_of(content)));
    // A failed write returns without closing. The cases below fail from the first CloseFile on, so
    // they do not come through here.
    if (!written) return fail(written.error());
    return run_sync(api_->close_file(file, fh));
  }
  // No value means there is no file under the path, which differs from an empty file.
  std::optional<std::string> content(const std::string& path) const {
    auto it = folder_->files.find(path);
    if (it == folder_->files.end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<FolderLink> folder_;
  EntryHandle d_;
};

// Replacing a file on the other instance, whose rename never overwrites: whichever step fails,
// or wherever this side's process ends, the name holds the old or the new content once the
// folder is listed again, never neither, and nothing is left set aside; a save that reported
// success holds the new content.
TEST_F(QuorvalentReplace, EveryStepFailingLeavesTheOldOrTheNewContentUnderTheName) {
  // Steps counted from the first CloseFile: close, old aside, new in, old deleted (or put back
  // when the new one could not take the name).
  struct Case {
    const char* what;
    std::optional<int> fail_at;
    // False fails the one call and lets the provider clean up after it; true refuses the later
    // ones too, so any cleanup fails as well.
    bool ends;
    bool saved;
    const char* after_close;  // nullptr: no file under the name
    const char* after_listing;
  };
  // The two rows for step 2 show the difference. In both, the old file is already aside when the
  // new one fails to take the name. If only that call fails, call 3 puts the old file back. If the
  // process ended, call 3 fails too, the name stays empty, and the next listing has to restore it.
  const Case cases[] = {
      {"nothing fails", std::nullopt, false, true, "new", "new"},
      {"close fails", 0, false, false, "old", "old"},
      {"ends at close", 0, true, false, "old", "old"},
      {"moving aside fails", 1, false, false, "old", "old"},
      {"ends moving aside", 1, true, false, "old", "old"},
      {"taking the name fails", 2, false, false, "old", "old"},
      {"ends taking the name", 2, true, false, nullptr, "old"},
      {"deleting the old fails", 3, false, true, "new", "new"},
      {"ends deleting the old", 3, true, true, "new", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folder_->files = {{"/d/a.txt", "old"}};
    // Must come before the two lines below, because it clears fail_at. It also restarts the count,
    // which the previous case left running.
    folder_->alive_again();
    folder_->fail_at = c.fail_at;
    folder_->ends = c.ends;
    const bool saved = save("new", 5).has_value();
    // When deleting the old file fails, the save still succeeds: the new content already has the
    // name, and only the file set aside remains to be removed.
    EXPECT_EQ(saved, c.saved);
    EXPECT_EQ(content("/d/a.txt"), c.after_close ? std::optional<std::string>(c.after_close) : std::nullopt);

    // The listing repairs the folder through counted calls, so the failure must be lifted first,
    // as if the process had been started again.
    folder_->alive_again();
    auto listed = run_sync(api_->get_subfiles(d_, true));
    ASSERT_TRUE(listed);
    EXPECT_EQ(content("/d/a.txt"), std::optional<std::string>(c.after_listing));
    EXPECT_FALSE(content("/d/.a.txt.qv-replaced"));
    std::vector<std::string> shown;
    for (const auto& e : *listed) shown.push_back(entry_name(*e));
    // The returned entries must show the repaired folder and not the state before the repair: the
    // name exactly once and the set-aside file not at all.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "a.txt"), 1);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), ".a.txt.qv-replaced"), 0);

    // The name is replaced again without trouble, whatever was left.
    folder_->files.erase("/d/.a.txt.qv-5.part");
    // Uses a new handle, so its temporary name is ".a.txt.qv-6.part". The one that handle 5 may
    // have left was removed by hand just above, since the final check allows nothing but the file
    // itself.
    ASSERT_TRUE(save("newer", 6));
    EXPECT_EQ(content("/d/a.txt"), std::optional<std::string>("newer"));
    EXPECT_EQ(folder_->names_in("/d"), (std::vector<std::string>{"a.txt"}));
  }
}

// An old version that an earlier swap left aside, with the name holding the newer file, goes
// when the name is replaced next.
TEST_F(QuorvalentReplace, ALeftoverAsideFileGivesWayToTheNextReplacement) {
  folder_->files = {{"/d/a.txt", "newer"}, {"/d/.a.txt.qv-replaced", "older"}};
  // The leftover occupies the very name the current file has to move to, and the link refuses
  // taken names. The save can only succeed if the leftover is cleared away first.
  ASSERT_TRUE(save("newest", 8));
  EXPECT_EQ(content("/d/a.txt"), std::optional<std::string>("newest"));
  EXPECT_EQ(folder_->names_in("/d"), (std::vector<std::string>{"a.txt"}));
}

// The other instance's id of an item is its path only for a token held in a folder; ids built
// here keep the path, so the item is addressed right for a token at "/" too, and after a
// rename or move.
TEST_F(QuorvalentProvider, IdsAddressTheItemForTokensAtTheRootAndInAFolder) {
  struct Case {
    const char* what;
    // In the first two rows this differs from the path, so using it as the address would name the
    // wrong item. In the third they agree, and either would do.
    const char* remote_id;  // what the other instance calls the item
    const char* path;       // where the caller finds it
  };
  const Case cases[] = {
      {"token at the root, a local folder's host path as id", "/srv/share/a.txt", "/Share/a.txt"},
      {"token at the root, a cloud's id", "1AbCdEf", "/Drive/a.txt"},
      {"token held in a folder", "/a.txt", "/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last call and the scripted answers must belong to this case, since the link is shared by
    // all three rows.
    link_->calls.clear();
    link_->answers.clear();
    pb::SubFilesReply page;
    auto* f = page.add_sub_files();
    f->set_id(c.remote_id);
    f->set_full_path_name(c.path);
    f->set_name("a.txt");
    f->set_file_type(pb::File);
    link_->stream_items.push_back(reply(page));
    auto listed = run_sync(api_->get_subfiles(cloud_, false)).value();
    ASSERT_EQ(listed.size(), 1u);
    answer("DeleteFilePermanently", [](auto&) { return reply(operation(true)); });
    // Goes the whole way round: the id made while listing is given back to the provider, which
    // must recover the path from it. For the first row that is "/Share/a.txt", not
    // "/srv/share/a.txt".
    ASSERT_TRUE(run_sync(api_->delete_by_id(entry_id(*listed[0]), true)));
    EXPECT_EQ(link_->calls.back().request, fmt::format("path: \"{}\" force_refresh: false", c.path));
  }

  EntryHandle sub = child("sub", FileType::Directory, 0, cloud_);
  EntryHandle file = child("f", FileType::RegularFile, 1, cloud_);
  answer("RenameFile", [](auto&) { return reply(operation(true)); });
  answer("MoveFile", [](auto&) { return reply(operation(true)); });
  ASSERT_TRUE(run_sync(api_->rename_file(file, "g")));
  // A successful rename rewrites the id at once; an id that kept "/f" would address an item that
  // is no longer there.
  EXPECT_EQ(entry_id(*file), api_->entry_id_prefix() + "/g");
  // The test sets the entry's name itself, so that name and id agree before the move.
  attr_set_name(file->cells().attrib, "g");
  ASSERT_TRUE(run_sync(api_->move_file(file, sub)));
  EXPECT_EQ(entry_id(*file), api_->entry_id_prefix() + "/sub/g");
  ASSERT_TRUE(run_sync(api_->delete_by_id(entry_id(*file), true)));
  // The path went from "/f" to "/g" to "/sub/g", and deleting by the id must use the last one.
  EXPECT_EQ(link_->calls.back().request, "path: \"/sub/g\" force_refresh: false");
}

TEST_F(QuorvalentProvider, CreatedFolderIsAFolderWhateverTheReplySays) {
  pb::CreateFolderResult made;
  made.mutable_folder_created()->set_id("/new");
  made.mutable_folder_created()->set_name("new");
  // The same value that the listing test below reads as a file. The reply to a folder creation
  // must give a folder all the same.
  made.mutable_folder_created()->set_file_type(static_cast<pb::FileType>(2));
  made.mutable_folder_created()->set_size(12);
  answer("CreateFolder", [made](auto&) { return reply(made); });
  EntryHandle folder = run_sync(api_->create_folder(cloud_, "new")).value();
  EXPECT_TRUE(entry_is_dir(*folder));
  EXPECT_EQ(entry_size(*folder), 12u);
  EXPECT_EQ(entry_id(*folder), api_->entry_id_prefix() + "/new");
  EXPECT_EQ(link_->calls[0].request, "parent_path: \"/\" folder_name: \"new\"");

  // Reports success but carries no folder. There is nothing to build an entry from, so the
  // provider must fail with a text of its own.
  pb::CreateFolderResult only_result;
  *only_result.mutable_result() = operation(true);
  // Without this, the earlier reply, kept as the last in its queue, would answer the second call
  // as well.
  link_->answers.clear();
  answer("CreateFolder", [only_result](auto&) { return reply(only_result); });
  auto failed = run_sync(api_->create_folder(cloud_, "x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to create folder");
}

TEST_F(QuorvalentProvider, ListingIsAllOrNothing) {
  pb::SubFilesReply page;
  auto* f = page.add_sub_files();
  f->set_id("/a.txt");
  f->set_name("a.txt");
  f->set_file_type(static_cast<pb::FileType>(2));
  f->set_size(5);
  f->mutable_create_time()->set_seconds(1);
  f->mutable_create_time()->set_nanos(999999999);
  (*f->mutable_file_hashes())[2] = "abc";
  (*f->mutable_file_hashes())[4] = "skip";
  auto* d = page.add_sub_files();
  d->set_id("/sub");
  d->set_name("sub");
  d->set_can_search(false);
  d->set_has_detail_properties(true);
  // The same page twice: its two items come back as four entries, so pages are joined in order and
  // repeated items are kept.
  link_->stream_items.push_back(reply(page));
  link_->stream_items.push_back(reply(page));
  auto listed = run_sync(api_->get_subfiles(cloud_, true)).value();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(link_->calls[0].request, "path: \"/\" force_refresh: true check_expires: false");
  EXPECT_TRUE(entry_is_file(*listed[0]));
  // The time counts in units of 100 ns, so one second is 10,000,000 of them. The 999,999,999
  // nanoseconds in the reply are dropped, not rounded up to a second one.
  EXPECT_EQ(entry_attr_snapshot(*listed[0]).create_time.intervals, kUnixEpochIntervals + 10'000'000ULL);
  // Of the two hash kinds in the reply, the one numbered 2 is kept as Sha1 and the one numbered 4
  // is left out.
  EXPECT_EQ(entry_hashes(*listed[0]), (std::map<HashType, std::string>{{HashType::Sha1, "abc"}}));
  // An item that sets none of the property fields has no properties at all, so a caller must check
  // before reading them. The second item set two and has them.
  EXPECT_FALSE(entry_properties(*listed[0]));
  ASSERT_TRUE(entry_properties(*listed[1]));
  EXPECT_FALSE(entry_properties(*listed[1])->can_search);
  EXPECT_TRUE(entry_properties(*listed[1])->has_detail_properties);
  // Listings never fill the download-URL cache.
  EXPECT_FALSE(find_download_url(*listed[0]));

  link_->stream_items.push_back(reply(page));
  link_->stream_items.push_back(reply(page));
  // Two good pages come before the error, and none of their four entries may be returned: a
  // partial list would look as if the other items had been deleted.
  link_->stream_items.push_back(status(13, "disk error"));
  auto failed = run_sync(api_->get_subfiles(cloud_, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::GeneralFailure);
}

TEST_F(QuorvalentProvider, SearchResultsCarryTheirDownloadAddress) {
  pb::SubFilesReply page;
  auto* f = page.add_sub_files();
  f->set_id("/s/a.txt");
  f->set_name("a.txt");
  f->set_file_type(static_cast<pb::FileType>(1));
  f->mutable_download_url_path()->set_download_url_path("/static/{SCHEME}/{HOST}/{PREVIEW}/a.txt");
  f->mutable_download_url_path()->set_expires_in(60);
  auto* d = page.add_sub_files();
  // This item has an address as well, but it is a folder, so the address must not be stored for
  // it.
  d->set_id("/s");
  d->set_name("s");
  d->set_is_directory(true);
  d->mutable_download_url_path()->set_download_url_path("/static/d");
  link_->stream_items.push_back(reply(page));
  auto found = run_sync(api_->search(cloud_, "a")).value();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(link_->calls[0].request,
            "path: \"/\" search_for: \"a\" fuzzy_match: true "
            "add_result_to_mounted_search_folder: false");
  auto url = find_download_url(*found[0]);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->url, "http://127.0.0.1:19798/static/http/127.0.0.1:19798/false/a.txt");
  EXPECT_TRUE(url->expires_at);
  EXPECT_FALSE(find_download_url(*found[1]));
}

TEST_F(QuorvalentProvider, DownloadAddresses) {
  EntryHandle file = child("a.txt", FileType::RegularFile, 3, cloud_);
  pb::DownloadUrlPathInfo path;
  path.set_download_url_path("/static/{SCHEME}/{HOST}/a.txt");
  answer("GetDownloadUrlPath", [path](auto&) { return reply(path); });
  DownloadUrlInfo info = run_sync(api_->get_download_url(file, true)).value();
  EXPECT_EQ(info.url, "http://127.0.0.1:19798/static/http/127.0.0.1:19798/a.txt");
  // The reply gave no lifetime, so no expiry may be made up; compare the reply with a lifetime of
  // 0 below.
  EXPECT_FALSE(info.expires_at);
  EXPECT_TRUE(info.headers.empty());
  // The flag passed to get_download_url arrives as lazy_read, while a direct address is asked for
  // as well.
  EXPECT_EQ(link_->calls[0].request, "path: \"/a.txt\" lazy_read: true get_direct_url: true");

  pb::DownloadUrlPathInfo direct;
  direct.set_direct_url("https://cdn.example/a?sig=1");
  // A lifetime of 0 is a real value and not a missing one: the address expires at the moment it
  // was obtained.
  direct.set_expires_in(0);
  (*direct.mutable_additional_headers())["x-k"] = "v";
  pb::DownloadUrlPathInfo foreign;
  // A direct address is used as it comes, so its scheme has to be checked: a file address is
  // refused as an invalid one.
  foreign.set_direct_url("file:///etc/passwd");
  link_->answers.clear();
  answer("GetDownloadUrlPath", [direct](auto&) { return reply(direct); });
  answer("GetDownloadUrlPath", [foreign](auto&) { return reply(foreign); });
  info = run_sync(api_->get_download_url(file, false)).value();
  EXPECT_EQ(info.url, "https://cdn.example/a?sig=1");
  EXPECT_EQ(info.headers, (std::map<std::string, std::string>{{"x-k", "v"}}));
  EXPECT_EQ(info.expires_at, info.obtained_at);
  auto refused = run_sync(api_->get_download_url(file, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidUrl);

  // Content is fetched through the download address. A direct read is refused with a fixed text,
  // even for a range inside the file.
  auto read = run_sync(api_->read(file, 1, 0, 3));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Direct file reading not supported in Quorvalent API");
}

TEST_F(QuorvalentProvider, LoginStateAndSpaceNeverFail) {
  EntryHandle sub = child("sub", FileType::Directory, 0, cloud_);
  answer("GetSpaceInfo", [](auto&) { return status(16, "token revoked"); });
  EXPECT_FALSE(run_sync(api_->is_login()).value());
  // When the space cannot be learned, a placeholder of 10^12 bytes, all free, is returned in place
  // of an error.
  EXPECT_EQ(run_sync(api_->get_space_info(sub)).value(), (SpaceInfo{1'000'000'000'000, 0, 1'000'000'000'000}));
  // The login check is itself a request for the space of the account's root, while the space query
  // asks for the folder it was given.
  EXPECT_EQ(link_->calls[0].request, "path: \"/\" force_refresh: false");
  EXPECT_EQ(link_->calls[1].request, "path: \"/sub\" force_refresh: false");
  pb::SpaceInfo space;
  // More is used than there is in total. The free space must come out as 0, not as minus 7 or a
  // huge wrapped number. The login check is satisfied by having a reply, whatever its figures.
  space.set_total_space(0);
  space.set_used_space(7);
  link_->answers.clear();
  answer("GetSpaceInfo", [space](auto&) { return reply(space); });
  EXPECT_TRUE(run_sync(api_->is_login()).value());
  EXPECT_EQ(run_sync(api_->get_space_info(sub)).value(), (SpaceInfo{0, 7, 0}));

  // An instance that cannot be reached: false and the placeholder.
  set_remote_connector([](RemoteLinkOptions) -> awaitable<std::expected<std::shared_ptr<RemoteLink>, RemoteConnectError>> {
    co_return std::unexpected(RemoteConnectError{false, "transport error"});
  });
  // A provider that has not connected yet, so its calls run into the connector that fails.
  auto fresh = QuorvalentAPI::create(QuorvalentLogin{"http://127.0.0.1:1", "tok", false, true}, default_downloader_config());
  EXPECT_FALSE(run_sync(fresh->is_login()).value());
  EXPECT_EQ(run_sync(fresh->get_space_info(sub)).value().total, 1'000'000'000'000);
  // Unlike the two queries above, a listing has no harmless substitute: an empty one would look
  // like an empty folder, so the connection error is passed on.
  auto listed = run_sync(fresh->get_subfiles(sub, false));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::ConnectionRefused);
  EXPECT_EQ(listed.error().text(), "Failed to connect to gRPC server: transport error");
}

TEST_F(QuorvalentProvider, RecordAndSavedForm) {
  EXPECT_EQ(api_->api_name(), "Quorvalent");
  EXPECT_TRUE(api_->matches_account("Quorvalent", api_->user()));
  std::string upper = api_->user();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Users are compared with case. The check means something only while the user contains a
  // lowercase letter, as the upper-case form would otherwise be the same text.
  EXPECT_FALSE(api_->matches_account("Quorvalent", upper));
  // The diagnostic text may end up in logs, so the token must not be in it. The quote is part of
  // the search so that other words with these letters do not match.
  EXPECT_EQ(api_->diagnostic().find("tok\""), std::string::npos) << api_->diagnostic();

  auto saved = api_->save_to_messagepack().value();
  EXPECT_EQ(saved.front(), 0x93);  // a 3-element array
  auto local = QuorvalentAPI::create(QuorvalentLogin{"http://h:1", "t", true, false}, default_downloader_config());
  auto local_saved = local->save_to_messagepack().value();
  // Four elements here against three for the first login, so the length of the saved array depends
  // on the login's flags.
  EXPECT_EQ(local_saved.front(), 0x94);
  EXPECT_EQ(local_saved.back(), 0xc2);  // ends in false
  EXPECT_TRUE(local->is_login_local_only());

  CloudAPIDownloaderConfig config = default_downloader_config();
  config.max_upload_threads = 4;
  config.max_download_threads = 7;
  api_->set_downloader_config(config);
  // Uploads are cut from 4 to 1, while the download setting of 7 passes through unchanged.
  EXPECT_EQ(api_->downloader_config().max_upload_threads, 1);
  EXPECT_EQ(api_->downloader_config().max_download_threads, 7);
  config.max_upload_threads = 0;
  api_->clone_box()->set_downloader_config(config);
  // The limit is an upper bound and not a fixed value: 0 stays 0.
  EXPECT_EQ(api_->downloader_config().max_upload_threads, 0);  // clones share the settings
}

}  // namespace
}  // namespace qv::test
