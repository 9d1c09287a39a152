import { control, type AdaptersView } from "../../apis/control";
import { Field } from "../../forms";
import { useT } from "../../i18n";
import { useDraft, useLoad, useSave } from "../../load";
import { Gate, PageHead, SaveButton } from "../../ui";

// The two built-in OpenAI upstreams: the public API and the ChatGPT backend that Codex signs
// in to. An empty field means the default.
export function Upstreams() {
  const { t } = useT();
  const load = useLoad(() => control.adapters(), []);
  return (
    <section className="page">
      <PageHead title={t("upstreams.title")} />
      <p className="muted ctl-lead">{t("upstreams.text")}</p>
      <Gate load={load}>{(v) => <Form view={v} onSaved={load.reload} />}</Gate>
    </section>
  );
}

function Form({ view, onSaved }: { view: AdaptersView; onSaved: () => void }) {
  const { t } = useT();
  const [f, edit, saved] = useDraft(view, (v) => ({ openai_base_url: v.openai_base_url, chatgpt_base_url: v.chatgpt_base_url }));
  const setF = (x: typeof f) => edit(() => x);
  const save = useSave();
  const reset = useSave();
  const dirty = f.openai_base_url !== view.openai_base_url || f.chatgpt_base_url !== view.chatgpt_base_url;
  return (
    <div className="card">
      <div className="ctl-form">
        <Field label={t("upstreams.openai")} hint={t("upstreams.openaiHint")} wide>
          <input
            className="input mono"
            value={f.openai_base_url}
            placeholder="https://api.openai.com/v1"
            onChange={(e) => setF({ ...f, openai_base_url: e.target.value })}
            spellCheck={false}
          />
        </Field>
        <Field label={t("upstreams.chatgpt")} hint={t("upstreams.chatgptHint")} wide>
          <input
            className="input mono"
            value={f.chatgpt_base_url}
            placeholder="https://chatgpt.com/backend-api/codex"
            onChange={(e) => setF({ ...f, chatgpt_base_url: e.target.value })}
            spellCheck={false}
          />
        </Field>
      </div>
      <div className="row">
        <SaveButton
          save={save}
          disabled={!dirty}
          onClick={async () =>
            (await save.run(() => control.putAdapters({ openai_base_url: f.openai_base_url.trim(), chatgpt_base_url: f.chatgpt_base_url.trim() }))) &&
            (saved(), onSaved())
          }
        />
        <SaveButton
          save={reset}
          label={t("upstreams.reset")}
          onClick={async () => {
            if (window.confirm(t("upstreams.confirmReset")) && (await reset.run(() => control.putAdapters({})))) {
              saved();
              onSaved();
            }
          }}
        />
      </div>
    </div>
  );
}
