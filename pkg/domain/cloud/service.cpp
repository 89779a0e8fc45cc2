// JSON forms of the cloud-backend service's records, and the settings a
// create request describes.
#include "pkg/domain/cloud/service.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::cloud {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

repository::CloudBackendConfig ConfigFromRequest(const CloudBackendCreateRequest& req) {
  repository::CloudBackendConfig c;
  c.Type = req.Type;
  c.Name = req.Name;
  c.Endpoint = req.Endpoint;
  c.Region = req.Region;
  c.Bucket = req.Bucket;
  c.AccessKey = req.AccessKey;
  c.SecretKey = req.SecretKey;
  c.URL = req.URL;
  c.Username = req.Username;
  c.Password = req.Password;
  c.Host = req.Host;
  c.Port = req.Port;
  c.PrivateKey = req.PrivateKey;
  c.BasePath = req.BasePath;
  c.InsecureTLS = req.InsecureTLS;
  c.ClientID = req.ClientID;
  c.ClientSecret = req.ClientSecret;
  c.AccessToken = req.AccessToken;
  c.RefreshToken = req.RefreshToken;
  c.TokenExpiry = req.TokenExpiry;
  return c;
}

// The request's keys are the stored settings' keys without the object-lock
// ones, which a request never carries.
Json ToJson(const CloudBackendCreateRequest& r) { return repository::ToJson(ConfigFromRequest(r)); }

base::Status FromJson(const Json& j, CloudBackendCreateRequest* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "cloud.CloudBackendCreateRequest");
  jsonrec::Reader r(j);
  r.Get("type", &out->Type)
      .Get("name", &out->Name)
      .Get("endpoint", &out->Endpoint)
      .Get("region", &out->Region)
      .Get("bucket", &out->Bucket)
      .Get("access_key", &out->AccessKey)
      .Get("secret_key", &out->SecretKey)
      .Get("url", &out->URL)
      .Get("username", &out->Username)
      .Get("password", &out->Password)
      .Get("host", &out->Host)
      .Get("port", &out->Port)
      .Get("private_key", &out->PrivateKey)
      .Get("base_path", &out->BasePath)
      .Get("insecure_tls", &out->InsecureTLS)
      .Get("client_id", &out->ClientID)
      .Get("client_secret", &out->ClientSecret)
      .Get("access_token", &out->AccessToken)
      .Get("refresh_token", &out->RefreshToken)
      .Get("token_expiry", &out->TokenExpiry);
  return r.status();
}

Json ToJson(const CloudBackendInfo& b) {
  Json j = Json::object();
  Put(j, "id", b.ID);
  Put(j, "type", b.Type);
  Put(j, "name", b.Name);
  PutOmit(j, "endpoint", b.Endpoint);
  PutOmit(j, "region", b.Region);
  PutOmit(j, "bucket", b.Bucket);
  PutOmit(j, "access_key", b.AccessKey);
  PutOmit(j, "secret_key", b.SecretKey);
  PutOmit(j, "url", b.URL);
  PutOmit(j, "username", b.Username);
  PutOmit(j, "password", b.Password);
  PutOmit(j, "host", b.Host);
  PutOmit(j, "port", b.Port);
  PutOmit(j, "private_key", b.PrivateKey);
  PutOmit(j, "base_path", b.BasePath);
  PutOmit(j, "insecure_tls", b.InsecureTLS);
  Put(j, "created_at", b.CreatedAt);
  PutOmit(j, "client_id", b.ClientID);
  PutOmit(j, "client_secret", b.ClientSecret);
  PutOmit(j, "has_token", b.HasToken);
  return j;
}

Json ToJson(const ConnectionTestResult& r) {
  Json j = Json::object();
  Put(j, "success", r.Success);
  PutOmit(j, "error", r.Error);
  Put(j, "latency_ms", r.LatencyMs);
  Put(j, "existing_data", r.ExistingData);
  Put(j, "encrypted_data", r.EncryptedData);
  Put(j, "object_count", r.ObjectCount);
  Put(j, "used_bytes", r.UsedBytes);
  return j;
}

Json ToJson(const CloudPreset& p) {
  Json j = Json::object();
  Put(j, "name", p.Name);
  Put(j, "type", p.Type);
  j["defaults"] = base::JsonMap(p.Defaults);
  return j;
}

}  // namespace tarnel::cloud
