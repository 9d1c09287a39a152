// Mirroring: a sample of successful client calls sent once more to a second backend, in the
// background, and the two sets of answers compared.
#include <map>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "decisions/decisions.h"
#include "pricing/pricing.h"
#include "relay/record.h"
#include "relay/relay.h"

namespace zuvo::decisions {
namespace {

// The texts a mirror line takes from the backends, bounded as a record's are: a mirror line is
// read back at every start.
void boundTexts(MirrorResult& res) {
  auto bound = [](std::string& s, size_t max) { s.resize(text::PrefixBytes(s, max).size()); };
  bound(res.model, relay::kMaxRecordedNameBytes);
  bound(res.primary_model, relay::kMaxRecordedNameBytes);
  bound(res.error, relay::kMaxRecordedTextBytes);
}

}  // namespace

struct Decisions::MirrorJob {
  SharedText body;  // the call's own bytes unless the mirror sends others
  http::Header headers;
  std::string url;
  store::Decisions primary;
  MirrorResult result;
  std::shared_ptr<const pricing::PriceTable> prices;  // the call's, shared with its settings
  selector::RequestHead head;
};

std::string WithModel(std::string_view body, std::string_view model) {
  auto doc = json::Parse(body);
  if (!doc || !doc->Root().IsObject()) return std::string(body);
  // As a decode into a map: the last of duplicate members wins, members come out sorted.
  std::map<std::string, std::string_view> members;
  for (auto [key, v] : doc->Root().Members()) members[std::string(key)] = v.Raw();
  std::string quoted;
  json::AppendQuoted(&quoted, model, true);
  members["model"] = quoted;
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  for (const auto& [key, raw] : members) {
    w.Key(key);
    w.Raw(raw);
  }
  w.EndObject();
  if (!w.ok()) return std::string(body);
  return out;
}

std::vector<MirrorQuestion> Compare(const store::Decisions& primary,
                                    const store::Decisions& mirror) {
  std::map<std::string, const store::DecisionQuestion*, std::less<>> by_id;
  for (const store::DecisionQuestion& q : mirror.questions) by_id[q.id] = &q;
  std::vector<MirrorQuestion> out;
  for (const store::DecisionQuestion& p : primary.questions) {
    auto it = by_id.find(p.id);
    if (it == by_id.end() || p.answer.empty() || it->second->answer.empty()) continue;
    const store::DecisionQuestion& m = *it->second;
    out.push_back(
        MirrorQuestion{p.id, m.answer, m.confidence, p.answer, p.confidence, m.answer == p.answer});
  }
  return out;
}

void Decisions::maybeMirror(const Settings& s, const std::string& served,
                            const std::shared_ptr<const relay::RecordSettings>& snap,
                            const SharedText& body, const http::Header& headers,
                            const store::Detail& detail) {
  if (!s.mirror || s.mirror->backend.empty() || !(s.mirror->sample_rate > 0) ||
      s.mirror->backend == served) {
    return;
  }
  const Mirror& m = *s.mirror;
  if (m.sample_rate < 1 && !(m.sample_rate > random_())) return;
  Backend backend;
  if (m.backend == kEconomy) {
    backend = Economy(*snap->cfg);
  } else if (auto it = s.backends.find(m.backend); it != s.backends.end()) {
    backend = it->second;
  } else {
    return;
  }
  // Validation refuses passthrough mirrors: the client's credentials never go to a backend it
  // did not choose. A mirror gets the backend's own token or nothing.
  if (backend.base_url.empty() || backend.auth == kAuthPassthrough) return;

  // The mirror speaks plain JSON: a compressed body is sent decoded (one that cannot be decoded
  // is not mirrored).
  SharedText plain = body;
  const std::string encoding = headers.Get("Content-Encoding");
  if (!encoding.empty() && encoding != "identity") {
    relay::DecodedBody db = relay::DecodeBody(encoding, body);
    if (db.error) return;
    plain = std::move(db.body);
  }

  {
    MutexLock lock(m_mu_);
    if (mirrors_in_flight_ >= kMirrorSlots) {
      mirror_skipped_.fetch_add(1);
      return;
    }
    ++mirrors_in_flight_;
  }

  auto job = std::make_shared<MirrorJob>();
  job->body = m.model.empty() ? std::move(plain) : SharedText(WithModel(plain, m.model));
  job->headers.Set("Content-Type", "application/json");
  job->headers.Set("User-Agent", kMirrorUserAgent);
  if (std::string token = backend.ResolvedToken(); !token.empty()) {
    job->headers.Set("Authorization", "Bearer " + token);
  }
  job->url = selector::QuillmarkURL(backend.base_url);
  job->primary = *detail.record.decisions;
  job->prices = std::shared_ptr<const pricing::PriceTable>(snap, &snap->prices);
  MirrorResult& res = job->result;
  res.request_id = detail.record.id;
  res.backend = m.backend;
  res.primary_backend = served;
  res.primary_model = detail.record.model;
  res.primary_duration_ms = detail.record.duration_ms;
  res.primary_forward_ms = detail.record.decisions->forward_ms;
  job->head = selector::ReadRequestHead(job->body);
  res.model = job->head.model;

  std::thread([this, job] {
    try {
      runMirror(*job);
      boundTexts(job->result);
      if (auto saved = mirrors_.Append(job->result); !saved) {
        mirror_save_failed_.fetch_add(1);
        log::Printf("decisions: mirror: {}", saved.error().message);
      }
    } catch (const std::exception& e) {
      log::Printf("decisions: mirror: {}", e.what());
    } catch (...) {
      log::Print("decisions: mirror: unknown exception");
    }
    MutexLock lock(m_mu_);
    --mirrors_in_flight_;
    m_cv_.NotifyAll();
  }).detach();
}

void Decisions::runMirror(MirrorJob& job) {
  // Its own deadline: neither the client's request nor its connection can end it.
  auto [ctx, cancel] = Context::WithTimeout(mirror_root_, mirror_timeout_);
  MirrorResult& res = job.result;
  res.time = clock_.Now();
  const auto start = clock_.Monotonic();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start)
        .count();
  };
  http::ClientRequest req;
  req.method = "POST";
  req.url = job.url;
  req.header = job.headers;
  req.body = job.body;
  req.ctx = ctx;
  auto resp = client_->Do(std::move(req));
  if (!resp) {
    res.duration_ms = elapsed();
    res.error = resp.error().message;
    cancel();
    return;
  }
  std::string got;
  std::string buf(32 * 1024, '\0');
  std::optional<Error> read_error;
  while (got.size() < kMaxReplyBytes) {
    auto n = resp->body->Read(buf.data(), std::min(buf.size(), kMaxReplyBytes - got.size()));
    if (!n) {
      read_error = n.error();
      break;
    }
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  resp->body->Close();
  res.duration_ms = elapsed();
  res.status = resp->status;
  cancel();
  if (read_error) {
    res.error = read_error->message;
    return;
  }
  if (resp->status > 299) {
    res.error = relay::ErrorMessage(got);
    return;
  }
  auto reply = selector::ParseReply(got);
  if (!reply) {
    res.error = "the mirror's response is not JSON";
    return;
  }
  if (!reply->model.empty()) res.model = reply->model;
  if (reply->usage) {
    res.usage = store::Usage{reply->usage->input_tokens, reply->usage->output_tokens, 0, 0};
    res.est_cost_usd =
        pricing::Cost(*job.prices, res.model, config::kProtocolQuillmark, &*res.usage);
  }
  store::Decisions summary = Summarize(job.head, &*reply, &resp->header);
  res.forward_ms = summary.forward_ms;
  res.total_ms = summary.total_ms;
  res.questions = Compare(job.primary, summary);
  res.compared = static_cast<int64_t>(res.questions.size());
  for (const MirrorQuestion& q : res.questions) res.agreed += q.agree ? 1 : 0;
}

}  // namespace zuvo::decisions
