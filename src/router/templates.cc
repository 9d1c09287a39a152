// The built-in decision rule templates: complete rules whose targets the user fills in.
#include "router/router.h"

namespace zuvo::router {
namespace {

// branch is an index into the rule's branches, counted from 0, or -1 for the else target. It must
// be kept in step when branches are reordered.
struct Slot {
  int64_t branch;
  std::string label, hint;
};

struct Template {
  std::string id, title, description;
  Rule rule;
  std::vector<Slot> slots;
};

// Gives the settings the templates share. Each template must still add evaluate, a question, its
// branches and an else.
Rule base(std::string name) {
  Rule r;
  r.name = std::move(name);
  r.enabled = true;
  r.kind = "decision";
  r.timeout_ms = 2000;
  // ValidateDecision accepts this name without looking it up in the configuration, so a template
  // does not depend on which backends the user has.
  r.backend = "economy";
  r.inputs = DecisionInputs{{"latest_user_text"}, 0, {}};
  return r;
}

// The label doubles as the value to match, so it has to be one of the question's criteria. It is
// copied first and moved second, since both fields need it.
Branch labelBranch(std::string label) {
  Branch b;
  b.label = label;
  b.when.equals = std::move(label);
  return b;
}

Branch opBranch(std::string label, std::string op, double value) {
  Branch b;
  b.label = std::move(label);
  b.when.op = std::move(op);
  b.when.value = value;
  return b;
}

// Builds a new list on each call, so no state is shared between callers. The branch targets stay
// empty on purpose: checkTarget refuses a branch without a route or alias, so a rule cannot be
// stored until its slots are filled in.
std::vector<Template> templates() {
  std::vector<Template> out;
  {
    Template t;
    t.id = "task-type";
    t.title = "Route by task type";
    t.description =
        "Asks what kind of task the user's message is, and sends coding work, everyday chat and "
        "legal questions to different models. Decided at conversation start and pinned.";
    t.rule = base("task type");
    t.rule.min_confidence = 0.6;
    t.rule.evaluate = "conversation_start";
    // Only the next_rule flag is set. checkTarget refuses an else that combines it with a route,
    // alias or model.
    t.rule.else_ = Target{"", "", "", true};
    // Criteria holds either a map of labels, as here, or an ordered legend, as in the score
    // template; the other one stays nullopt.
    t.rule.question = DecisionQuestion{
        "choice",
        "What kind of task is the user asking for in this message? Judge the subject of the "
        "request, not its length or tone.",
        Criteria{std::map<std::string, std::string>{
                     {"code",
                      "writing, reviewing, debugging or explaining source code, scripts, SQL, "
                      "shell commands or software configuration"},
                     {"chat",
                      "everyday conversation, simple factual questions, recommendations, "
                      "rewriting, translating or summarizing ordinary text"},
                     {"legal",
                      "questions about laws, contracts, terms of service, liability, compliance, "
                      "regulations or legal disputes"}},
                 std::nullopt}};
    // These labels must match the keys of the criteria above exactly, or validateWhen rejects the
    // branch. The order also fixes the slot numbers: code 0, chat 1, legal 2.
    t.rule.branches = {labelBranch("code"), labelBranch("chat"), labelBranch("legal")};
    t.slots = {{0, "code", "a strong coding model, e.g. Claude Sonnet"},
               {1, "chat", "a cheap, fast model, e.g. Qwen through OpenRouter"},
               {2, "legal", "your strongest model"}};
    out.push_back(std::move(t));
  }
  {
    Template t;
    t.id = "complexity";
    t.title = "Route by complexity";
    t.description =
        "Scores how much reasoning the request needs from 0 to 3: 2 or more goes to a strong "
        "model, the rest to a fast one. Decided at conversation start, and once more when the "
        "conversation grows past 100k tokens.";
    t.rule = base("complexity");
    t.rule.evaluate = "when_context_over";
    // Has to be above zero with when_context_over, and has to stay zero with the other evaluate
    // values.
    t.rule.context_over_tokens = 100000;
    t.rule.else_ = Target{"", "", "", true};
    // The position in the legend is the score: trivial is 0, simple 1, moderate 2 and hard 3.
    // Adding or moving an entry changes what the branch values below mean.
    t.rule.question = DecisionQuestion{
        "score",
        "How much reasoning does it take to answer the user's request well? Judge the difficulty "
        "of the task itself, not the length of the message.",
        Criteria{std::nullopt,
                 std::vector<std::string>{
                     "trivial: a greeting, a one-line fact or a yes/no answer",
                     "simple: a short, well-defined task with an obvious approach",
                     "moderate: several steps, some design choices or careful reading",
                     "hard: deep multi-step reasoning, tricky debugging, system design or "
                     "high-stakes analysis"}}};
    // With four legend entries, "hard" takes 2 and 3 and "easy" takes 0 and 1, so each index has
    // exactly one branch.
    t.rule.branches = {opBranch("hard", ">=", 2), opBranch("easy", "<=", 1)};
    t.slots = {{0, "hard", "a strong model, e.g. Claude Opus"},
               {1, "easy", "a fast, cheap model, e.g. Claude Haiku"}};
    out.push_back(std::move(t));
  }
  {
    Template t;
    t.id = "sensitive-local";
    t.title = "Keep sensitive data local";
    t.description =
        "Asks whether the message contains sensitive personal data. Likely yes (p ≥ 0.7) goes to "
        "a local model; otherwise the cloud. If the check fails or times out, the request stays "
        "local. Only the start of a conversation is checked: data pasted later in a pinned "
        "conversation is not, so use every_request when that matters.";
    t.rule = base("sensitive data");
    t.rule.evaluate = "conversation_start";
    // Left blank for the user to fill through the -1 slot, whereas the other two templates go on
    // to the next rule. Here the else decides where a message goes when the check fails, so it
    // needs a target of its own.
    t.rule.else_ = Target{};
    // A noul question takes no criteria, and its branches compare a probability from 0 to 1.
    t.rule.question = DecisionQuestion{
        "noul",
        "Does the message contain private personal data (an ID, card or account number, a "
        "password, someone's health information or home address)?",
        std::nullopt};
    // Both branches use the same bound, so they leave no gap and no overlap: 0.7 itself counts as
    // sensitive and 0.69 does not. If one bound changes, the other must follow.
    t.rule.branches = {opBranch("sensitive", ">=", 0.7), opBranch("not sensitive", "<", 0.7)};
    t.slots = {{0, "sensitive", "a local route, e.g. an Ollama server at http://127.0.0.1:11434"},
               {1, "not sensitive", "your usual cloud route"},
               {-1, "else", "the same local route: when the check fails, keep the data local"}};
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Writes one array of objects, each holding the rule in WriteRule's form beside the slots that say
// which targets are still to be chosen.
std::string RuleTemplatesJSON() {
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  // The loop keeps the returned vector alive until it ends, so the references to its templates
  // stay valid.
  for (const Template& t : templates()) {
    w.BeginObject();
    w.Key("id");
    w.String(t.id);
    w.Key("title");
    w.String(t.title);
    w.Key("description");
    w.String(t.description);
    w.Key("rule");
    WriteRule(w, t.rule);
    w.Key("slots");
    w.BeginArray();
    for (const Slot& s : t.slots) {
      w.BeginObject();
      w.Key("branch");
      // Written as a number, -1 included, so a reader must handle the else slot before using it as
      // an array index.
      w.Int(s.branch);
      w.Key("label");
      w.String(s.label);
      w.Key("hint");
      w.String(s.hint);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return out;
}

}  // namespace zuvo::router
