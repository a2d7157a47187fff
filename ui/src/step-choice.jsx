// A labelled choice of a project's steps by title, with an optional first option for no step.
export function StepChoice({ label, value, onChange, steps, none = null }) {
  return (
    <label>
      {label}
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {none !== null ? <option value="">{none}</option> : null}
        {steps.map((s) => (
          <option key={s.id} value={s.id}>
            {s.title}
          </option>
        ))}
      </select>
    </label>
  );
}
