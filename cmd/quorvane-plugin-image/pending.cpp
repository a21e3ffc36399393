// Operations whose engine is still to come: they decode their parameters
// as every operation does (the restore side into the records it will
// read, so parameters of a wrong shape get "invalid_params"), then answer
// that they cannot be done yet.
#include <optional>
#include <vector>

#include "cmd/quorvane-plugin-image/operations.h"
#include "cmd/quorvane-plugin-image/instant_params.h"
#include "cmd/quorvane-plugin-image/params.h"
#include "internal/archive/target.h"

namespace quorvane::pluginimage {

namespace {
struct mediaDisk {
  int64_t number = 0, size_bytes = 0;
  std::string serial;
};
base::Status DecodeJson(const Json& j, mediaDisk& d) {
  return base::ObjectReader(j)
      .Get("number", d.number)
      .Get("serial", d.serial)
      .Get("size_bytes", d.size_bytes)
      .Done();
}
struct mediaParams {
  mediaDisk disk;
  std::string server, recovery_program, drivers, temp_dir;
  archive::Target target;
  Json point, transport;
};
base::Status DecodeJson(const Json& j, mediaParams& p) {
  QV_TRY(base::ObjectReader(j)
             .Get("disk", p.disk)
             .Get("server", p.server)
             .Get("recovery_program", p.recovery_program)
             .Get("drivers", p.drivers)
             .Get("temp_dir", p.temp_dir)
             .Get("target", p.target)
             .Get("point", p.point)
             .Get("transport", p.transport)
             .Done());
  // Both are kept whole later; each is an object when given.
  for (const Json* o : {&p.point, &p.transport}) {
    if (!o->is_null() && !o->is_object()) return base::Failf("json: point and transport must be objects");
  }
  return base::Ok();
}

struct transportImport {
  std::string device_id;
  archive::Target target;
  std::vector<std::string> key_tags, known;
};
base::Status DecodeJson(const Json& j, transportImport& t) {
  return base::ObjectReader(j)
      .Get("device_id", t.device_id)
      .Get("target", t.target)
      .Get("key_tags", t.key_tags)
      .Get("known", t.known)
      .Done();
}
struct mediaResultsParams {
  std::vector<transportImport> imports;
};
base::Status DecodeJson(const Json& j, mediaResultsParams& p) {
  return base::ObjectReader(j).Get("imports", p.imports).Done();
}

base::Error notYet() { return unsupported("this operation is not available yet"); }

// Decodes the parameters as the operation will read them, then answers
// that the operation is not there yet.
template <class Params>
Answer notYetWith(const RawParams& p) {
  Params decoded;
  QV_TRY(decodeParams(p, decoded));
  return base::Fail(notYet());
}
}  // namespace

Answer buildMedia(const RawParams& p, Output&) { return notYetWith<mediaParams>(p); }
Answer mediaResults(const RawParams& p, Output&) {
  // Empty parameters are allowed here.
  if (!p) return base::Fail(notYet());
  return notYetWith<mediaResultsParams>(p);
}


}  // namespace quorvane::pluginimage
