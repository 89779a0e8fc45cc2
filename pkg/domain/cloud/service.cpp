// JSON forms of the cloud-backend service's records, and the settings a
// create request describes.
#include "pkg/domain/cloud/service.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::cloud {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// Reading and writing a request both pass through this copy, so a new field has to be added here
// and in FromJson below. Left out here, it never reaches the JSON form; left out there, it is lost
// on reading.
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

// Read as the stored settings are, keys and all; the object-lock keys a
// request never has are dropped.
base::Status FromJson(const Json& j, CloudBackendCreateRequest* out) {
  // Checked before the settings reader runs, so that the error names the request type.
  if (!j.is_object()) return jsonrec::NotAnObject(j, "cloud.CloudBackendCreateRequest");
  // Starts from what the caller's request already holds, so a value that the settings reader
  // leaves untouched survives instead of falling back to a default.
  repository::CloudBackendConfig c = ConfigFromRequest(*out);
  // A failure returns before anything is assigned to *out, so the caller's request stays as it was
  // and is never half read.
  BASE_RETURN_IF_ERROR(repository::FromJson(j, &c));
  CloudBackendCreateRequest r;
  r.Type = c.Type;
  r.Name = c.Name;
  r.Endpoint = c.Endpoint;
  r.Region = c.Region;
  r.Bucket = c.Bucket;
  r.AccessKey = c.AccessKey;
  r.SecretKey = c.SecretKey;
  r.URL = c.URL;
  r.Username = c.Username;
  r.Password = c.Password;
  r.Host = c.Host;
  r.Port = c.Port;
  r.PrivateKey = c.PrivateKey;
  r.BasePath = c.BasePath;
  r.InsecureTLS = c.InsecureTLS;
  r.ClientID = c.ClientID;
  r.ClientSecret = c.ClientSecret;
  r.AccessToken = c.AccessToken;
  r.RefreshToken = c.RefreshToken;
  r.TokenExpiry = c.TokenExpiry;
  *out = std::move(r);
  return base::OkStatus();
}

// The plain and the credential form both go through this writer. Nothing is masked here: which
// secrets appear depends entirely on what the caller filled in.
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

// A failed test is written with the same set of fixed keys as a successful one, so a reader has to
// look at "success" before trusting the other values.
Json ToJson(const ConnectionTestResult& r) {
  Json j = Json::object();
  Put(j, "success", r.Success);
  PutOmit(j, "error", r.Error);
  Put(j, "latency_ms", r.LatencyMs);
  Put(j, "existing_data", r.ExistingData);
  Put(j, "encrypted_data", r.EncryptedData);
  Put(j, "object_count", r.ObjectCount);
  Put(j, "used_bytes", r.UsedBytes);
  // Tests whether the optional holds a value, so the nested object is built only for an
  // unconfirmed key and the dereferences below are valid.
  if (r.HostKey) {
    Json k = Json::object();
    Put(k, "host", r.HostKey->Host);
    Put(k, "port", r.HostKey->Port);
    Put(k, "type", r.HostKey->Type);
    Put(k, "fingerprint", r.HostKey->Fingerprint);
    j["host_key"] = std::move(k);
  }
  return j;
}

Json ToJson(const CloudPreset& p) {
  Json j = Json::object();
  Put(j, "name", p.Name);
  Put(j, "type", p.Type);
  // Set even when a preset has no defaults, so the key is there in every preset. The values are
  // strings, so a port or a flag would go out as text.
  j["defaults"] = base::JsonMap(p.Defaults);
  return j;
}

}  // namespace tarnel::cloud
