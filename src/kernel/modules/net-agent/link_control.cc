/*
 * Builds the protobuf bodies of the link-control messages and reads the configuration reply. Each
 * function serializes or parses one message and reports failure as false. ResolveLinkAddress turns
 * a host name into its first resolved address and falls back to the name itself.
 */
#include "kernel/modules/net-agent/link_control.h"

#include "base/net/conn_utility.h"
#include "base/net/socket_api.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/na_log.h"

bool MakeHeartbeatBody(std::string* body) {
  proto::HBRequest hb;
  hb.set_seq(QCUtility::NextSeq());
  hb.set_timestamp(GetSystemTimeMs());
  return hb.SerializeToString(body);
}

bool MakeConfigRequestBody(const QCNAAppInfo& app, std::string* body) {
  proto::GetConfigRequest request;
  request.set_appid(app.appID);
  request.set_biz_type(static_cast<uint32_t>(app.bizType));
  request.set_env(QCUtility::GetEnvName(app.mode));
  request.set_user_id(app.userID);
  request.set_request_id(QCUtility::MakeRequestId());
  request.set_client_kind(kLinkClientKind);
  return request.SerializeToString(body);
}

bool MakeStreamClosedBody(std::string* body) {
  proto::StreamClosed closed;
  closed.set_code(0);
  closed.set_error_msg("");
  return closed.SerializeToString(body);
}

bool ParseConfigResponse(const std::string& body, proto::GetConfigResponseData* data) {
  // An empty body is refused before parsing, because protobuf would otherwise accept an empty
  // string as a response with every field at its default.
  if (body.empty()) return false;
  proto::GetConfigResponse response;
  if (!response.ParseFromString(body)) return false;
  *data = response.data();
  return true;
}

std::string ResolveLinkAddress(const std::string& host, const char* log_class) {
  ResolvedAddressList list;
  vexo::strutf8 error;
  // The first entry is used only when the resolver succeeded and that entry has non-empty address
  // text. In every other case the host is returned as given, so the connect can still try it.
  if (ResolveHost(host.c_str(), &list, nullptr, &error) && list.count > 0 &&
      list.entries[0].ip.data() != nullptr && list.entries[0].ip.data()[0] != '\0') {
    return list.entries[0].ip.data();
  }
  NA_LOG(kVexoLogError, log_class, "resolve error");
  return host;
}
