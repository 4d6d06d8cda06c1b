// The receiving side of a remote upload: another instance announces a file
// (StartRemoteUpload), keeps one event stream per device (RemoteUploadChannel) and answers the
// read and hash requests that arrive on it; here the upload is an ordinary upload task whose
// source reads and hashing pull the bytes and hashes over that stream. Everything of an upload belongs to the token that
// started it: another token neither sees it nor receives its events, even with the same device
// id.
#pragma once

#include <functional>
#include <string>

#include "grpc/handler_frame.h"
#include "grpc/service.h"
#include "quorvalent.pb.h"
#include "transfers/upload_task.h"

namespace qv::grpc {

inline constexpr std::size_t REMOTE_UPLOAD_EVENT_QUEUE_CAPACITY = 1024;

// Where the handlers find the transfer manager; empty: MAIN_DB.
using RemoteUploadManager = std::function<Result<TransferManagerHandle>()>;

// Queues one event for the client of its upload; returns at once. An event nobody can take
// (no session, no device, no channel, closed channel) is logged at debug level and dropped.
void dispatch_remote_upload_event(const std::string& upload_id, quorvalent::RemoteUploadChannelReply event);

// The key of a channel in REMOTE_UPLOAD_EVENT_CHANNELS.
std::string remote_upload_channel_key(std::string_view token, std::string_view device_id);

// Registers StartRemoteUpload, RemoteUploadChannel, RemoteHashProgress and RemoteUploadControl
// and routes the read requests of the source provider and the status changes of remote upload
// tasks to the clients' streams.
void add_remote_upload_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {},
                                RemoteUploadManager manager = {});

}  // namespace qv::grpc
