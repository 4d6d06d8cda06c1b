// The handlers that add an account reached over a standard protocol (APILoginFtp,
// APILoginSftp, APILoginSmb, APILoginWebDav, APILoginS3) and the one that takes an account out (RemoveCloudAPI).
//
// Every protocol login runs the same steps: the frame's permission test, the request's proxies,
// the protocol's own build-and-test of its provider, then the proxies applied, the folder chosen
// and the account registered and saved. A protocol adds only its build function; those come
// from the providers through ProtocolLogins, so the steps are tested on fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/api.h"
#include "api/s3/s3_signing.h"
#include "api/webdav/apiwebdav.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"
#include "registry/login_records.h"

namespace quorvalent {
class LoginFtpRequest;
class LoginSftpRequest;
class LoginSmbRequest;
class LoginS3Request;
}  // namespace quorvalent

namespace qv {
class CloudApiRegistry;
}

namespace qv::grpc {

// Each connects or probes with the login and gives the built provider, which keeps the
// connection it tested, or the failure unchanged. The WebDAV probe's own request goes
// through the request's api proxy.
using FtpLogin = std::function<ApiTask<CloudStorageApiHandle>(FtpLoginInfo)>;
using SftpLogin = std::function<ApiTask<CloudStorageApiHandle>(SftpLoginInfo)>;
using WebDavLogin = std::function<ApiTask<CloudStorageApiHandle>(WebDavLoginRequest)>;
using SmbLogin = std::function<ApiTask<CloudStorageApiHandle>(SmbLoginInfo)>;

struct ProtocolLogins {
  FtpLogin ftp;
  SftpLogin sftp;
  WebDavLogin webdav;
  SmbLogin smb;
};

// The providers' own logins: FtpAPI::login (with use_tls, explicit FTPS before any
// credential, the certificate verified or pinned), sftp_connect_session's check of the host key (trusted on first
// use, never replaced) and authentication, the WebDAV probe, SmbAPI::login's connection to the
// share (on the request's port).
ProtocolLogins built_in_protocol_logins();

// The login record of an FTP request: the low 16 bits of the port, passive mode.
FtpLoginInfo ftp_login_record(const quorvalent::LoginFtpRequest& request);

// The login record of an SFTP request: an empty password counts as absent, the low 16 bits
// of the port.
SftpLoginInfo sftp_login_record(const quorvalent::LoginSftpRequest& request);

// The login record of an SMB request: the low 16 bits of the port.
SmbLoginInfo smb_login_record(const quorvalent::LoginSmbRequest& request);

// The S3 login of a request: an absent endpoint stays absent (Amazon S3), signature version 2
// only when asked for, else 4.
S3Login s3_login_record(const quorvalent::LoginS3Request& request);

// registry: where accounts are registered and saved; none: CLOUD_APIS. logins: none: the
// built-in ones.
void add_cloud_login_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {},
                              CloudApiRegistry* registry = nullptr, std::optional<ProtocolLogins> logins = {});

}  // namespace qv::grpc
