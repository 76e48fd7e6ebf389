// The confirmation before a run, in the page's own dialog: what will run,
// on which tables, what it holds, the room it needs, who its monitor may
// signal, and the choices the run takes. The words come from run-plan.js,
// a function of the page's state; this view only lays them out.
import { store } from "../store.js";
import { $, make, show } from "../dom.js";
import { runPlan } from "../components/run-plan.js";
import * as actions from "../actions.js";

function paint() {
  const q = store.question;
  const dlg = $("run-confirm");
  if (!q || q.kind !== "run") {
    if (dlg.open) dlg.close();
    return;
  }
  const plan = runPlan(store, { ...q.run, choices: q.choices });
  $("run-confirm-title").textContent = plan.title;
  const target = $("run-confirm-target");
  target.textContent = plan.target;
  show(target, Boolean(plan.target));
  $("run-confirm-plan").replaceChildren(...plan.sections.map((sec) => {
    const p = make("p", "confirm-text" + (sec.kind === "text" ? "" : " " + sec.kind), sec.text);
    p.id = sec.id;
    return p;
  }));
  const choices = $("run-confirm-choices");
  const focused = document.activeElement?.id;
  choices.replaceChildren(...plan.choices.map((c) => {
    const label = make("label", "confirm-check");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.id = c.id;
    box.checked = c.checked;
    box.addEventListener("change", () => actions.setChoice(c.key, box.checked));
    label.append(box, " " + c.label);
    return label;
  }));
  if (focused && choices.querySelector("#" + focused)) $(focused).focus();
  if (!dlg.open) {
    dlg.returnValue = "";
    dlg.showModal();
  }
}

export function bindRunConfirm() {
  const dlg = $("run-confirm");
  // "Executar", "Cancelar" and Esc all close the dialog; its return value says which.
  dlg.addEventListener("close", () => {
    if (store.question?.kind === "run") actions.answer(dlg.returnValue === "run" ? "run" : null);
  });
  store.on("question", paint);
}
