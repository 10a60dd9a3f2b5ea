// fields.js -- number fields that refuse what is out of range where the person can see it:
// the field is marked and a message gives the range while the value is wrong, the last
// valid value stays in force, and the field shows it again when it loses focus. Fields are
// text fields, so arrow keys never change a value unseen (keys.js gives them to slices).

export function numberField(input, {min, max, integer = false, unit = '', get, set, describe}) {
  const message = document.createElement('span');
  message.className = 'field-message';
  message.setAttribute('role', 'alert');
  input.insertAdjacentElement('afterend', message);
  input.setAttribute('inputmode', integer ? 'numeric' : 'decimal');
  input.setAttribute('autocomplete', 'off');
  // A bound may be a function: the ends of a range bound each other.
  const bound = b => typeof b === 'function' ? b() : b;
  const range = () => `${describe || input.name || 'the value'} must be ${integer ? 'a whole number ' : ''}` +
                      `from ${+bound(min).toPrecision(6)} to ${+bound(max).toPrecision(6)}${unit}`;
  const parse = () => {
    const text = input.value.trim().replace(',', '.');
    if (!/^[+-]?(\d+\.?\d*|\.\d+)$/.test(text)) return null;
    const value = Number(text);
    if (!Number.isFinite(value) || value < bound(min) || value > bound(max) || (integer && !Number.isInteger(value))) return null;
    return value;
  };
  const mark = wrong => {
    input.classList.toggle('invalid', wrong);
    input.setAttribute('aria-invalid', wrong ? 'true' : 'false');
    message.textContent = wrong ? range() : '';
  };
  const show = () => { input.value = String(+get().toFixed(integer ? 0 : 2)); };
  // Takes the typed value if it is valid; says so and keeps the old one otherwise.
  const commit = () => {
    if (input.dataset.editing !== '1') return true;
    const value = parse();
    if (value === null) { mark(true); return false; }
    input.dataset.editing = '';
    mark(false);
    set(value);
    return true;
  };
  input.addEventListener('input', () => {
    input.dataset.editing = '1';
    mark(parse() === null);
  });
  input.addEventListener('keydown', event => {
    if (event.key === 'Enter') { if (commit()) input.blur(); event.preventDefault(); }
    if (event.key === 'Escape') { input.dataset.editing = ''; mark(false); show(); input.blur(); }
  });
  input.addEventListener('change', commit);
  input.addEventListener('blur', () => {
    if (!commit()) {
      input.dataset.editing = '';
      show();
      input.classList.remove('invalid');
      input.setAttribute('aria-invalid', 'false');
      setTimeout(() => { if (!input.classList.contains('invalid')) message.textContent = ''; }, 4000);
    }
  });
  input.commit = commit;  // for keys.js: a slice key takes the typed value first
  show();
  return {show, commit};
}
