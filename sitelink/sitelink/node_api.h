// Builders of the requests the site link library sends to the DR node API of
// another node ("ULVO.DR.Node", "ULVO.DR.Node.Session",
// "ULVO.DR.Node.Credential") and of its one account check ("ULVO.Core.User").
//
// Each builder checks its arguments and returns a filled request, or an
// empty (not valid) request after one error line when an argument is
// refused. Requests that carry a password, a one-time code or an existing
// session are marked as requiring encryption. Error lines never show a
// password, a one-time code or a session.
//
// Thread safety: plain functions, callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "drcore/request.h"
#include "sitelink/conn.h"

namespace UlvoDRNode {
namespace WebAPI {

using UlvoDRCore::Request;

Request UlvoCoreUserGetAPI(const std::string& name);
Request getDRNodeSessionCreateAPI(const std::string& node_id);
Request getDRNodeSessionTempCreateAPI();
Request getDRNodeSessionDeleteAPI(const std::string& session);
Request getDRNodeSessionGetAPI(const std::string& session);
Request getDRNodeInfoAPI(const std::vector<std::string>& additional);
Request getDRNodeCredCreateAPI(const Conn& conn, const std::string& session,
                               const std::string& cred_direction);
Request getDRNodeCredCreateAPI(const Conn& conn, const std::string& account,
                               const std::string& password, const std::string& otp_code,
                               const std::string& cred_direction);
Request getDRNodeCredCreateAPI(const std::string& cred_id);
Request getDRNodeCredGetAPI(const std::string& cred_id);
Request getDRNodeCredSetAPI(const std::string& cred_id, const Conn& conn,
                            const std::string& account, const std::string& password,
                            const std::string& otp_code);
Request getDRNodeTestSyncSpeedAPI(const std::string& node_id, int retries, int timeout);
Request getDRNodeTestDownloadSpeedAPI(const std::string& url, int retries, int timeout);
Request getDRNodeTestPrivilegeAPI();
Request getDRNodeCredRelayAPI(const std::string& cred_id, const Request& inner);
Request getDRNodeTestConnectionAPI(const std::vector<Conn>& conns);
Request getDRNodeCredReverseCreateAPI(const std::string& cred_id, const Conn& conn);
Request getDRNodeTestCredReverseCreateAPI(const std::string& cred_id, const Conn& conn);
Request getDRNodeTestCredCreateAPI(const Conn& conn, const std::string& account,
                                   const std::string& session);
Request getDRNodeTestCredCreateAPI(const Conn& conn, const std::string& account,
                                   const std::string& password, const std::string& otp_code);
Request getDRNodeTestCredSetAPI(const std::string& cred_id, const Conn& conn,
                                const std::string& account, const std::string& password,
                                const std::string& otp_code);
Request getDRNodeTempCredCreateAPI(const Conn& conn, const std::string& account,
                                   const std::string& password, const std::string& otp_code);
Request getDRNodeTempCredCreateAPI(const Conn& conn, const std::string& session);
Request getDRNodeTempCredReverseCreateAPI(const std::string& cred_id, const Conn& conn);

// True when `request` relays a privilege test: method "relay" of
// "ULVO.DR.Node.Credential" whose "webapi" parameter is "test_privilege" of
// "ULVO.DR.Node".
bool isRelayTestPrivilegeAPI(const Request& request);

}  // namespace WebAPI
}  // namespace UlvoDRNode
