// What the loader gives a plugin's frontend, for a test page outside Steam:
// React as the globals SP_REACT, SP_JSX and SP_REACTDOM, small stand-ins
// for the @decky/ui components the panel uses (DFL), and the loader's API
// connection, whose calls go to the backend in the test process (POST
// /call) and whose events come from it (GET /events).
(function () {
  const React = window.React;
  const h = React.createElement;

  window.SP_REACT = React;
  window.SP_REACTDOM = window.ReactDOM;
  const jsx = (type, props, key) => h(type, key === undefined ? props : { ...props, key });
  window.SP_JSX = { jsx, jsxs: jsx, Fragment: React.Fragment };

  const PanelSection = ({ title, children }) =>
    h("section", { className: "qam-section" }, title ? h("h3", { className: "qam-section-title" }, title) : null, children);
  const PanelSectionRow = ({ children }) => h("div", { className: "qam-row" }, children);
  const ButtonItem = ({ label, description, disabled, onClick, children }) =>
    h(
      "div",
      { className: "qam-item" },
      label ? h("div", { className: "qam-label" }, label) : null,
      h("button", { className: "qam-button", disabled: !!disabled, onClick }, children),
      description ? h("div", { className: "qam-description" }, description) : null,
    );
  const ToggleField = ({ label, description, checked, disabled, onChange }) =>
    h(
      "label",
      { className: "qam-item qam-toggle" },
      h("span", { className: "qam-label" }, label),
      h("input", {
        type: "checkbox",
        role: "switch",
        checked: !!checked,
        disabled: !!disabled,
        onChange: (event) => onChange && onChange(event.target.checked),
      }),
      description ? h("div", { className: "qam-description" }, description) : null,
    );
  const Field = ({ label, description, children }) =>
    h(
      "div",
      { className: "qam-item" },
      label ? h("div", { className: "qam-label" }, label) : null,
      children,
      description ? h("div", { className: "qam-description" }, description) : null,
    );
  const Spinner = (props) => h("span", { className: "qam-spinner", role: "progressbar", style: props.style });
  window.DFL = {
    PanelSection,
    PanelSectionRow,
    ButtonItem,
    ToggleField,
    Field,
    Spinner,
    staticClasses: { Title: "qam-title" },
  };

  // The Quick Access menu: open or closed, as the test says.
  const menu = {
    visible: true,
    watchers: new Set(),
    set(visible) {
      menu.visible = visible;
      document.getElementById("qam").style.display = visible ? "" : "none";
      menu.watchers.forEach((watch) => watch(visible));
    },
  };
  window.setQuickAccessVisible = (visible) => menu.set(visible);

  const listeners = new Map();
  window.toasts = [];
  window.callLog = [];
  const call = async (method, ...args) => {
    window.callLog.push(method);
    const response = await fetch("/call", { method: "POST", body: JSON.stringify({ method, args }) });
    const answer = await response.json();
    if ("exception" in answer) throw new Error(answer.exception);
    return answer.result;
  };
  let seen = 0;
  const pollEvents = async () => {
    try {
      const response = await fetch(`/events?after=${seen}`);
      const events = await response.json();
      for (const [event, ...args] of events) {
        seen += 1;
        (listeners.get(event) || new Set()).forEach((listener) => listener(...args));
      }
    } finally {
      setTimeout(pollEvents, 50);
    }
  };
  pollEvents();

  window.__DECKY_SECRET_INTERNALS_DO_NOT_USE_OR_YOU_WILL_BE_FIRED_deckyLoaderAPIInit = {
    connect(version, name) {
      window.connectedAs = { version, name };
      return {
        _version: version,
        call,
        callable: (method) => (...args) => call(method, ...args),
        addEventListener(event, listener) {
          if (!listeners.has(event)) listeners.set(event, new Set());
          listeners.get(event).add(listener);
          return listener;
        },
        removeEventListener(event, listener) {
          if (listeners.has(event)) listeners.get(event).delete(listener);
        },
        toaster: { toast: (toast) => window.toasts.push(toast) },
        useQuickAccessVisible() {
          const [visible, setVisible] = React.useState(menu.visible);
          React.useEffect(() => {
            menu.watchers.add(setVisible);
            return () => menu.watchers.delete(setVisible);
          }, []);
          // What the panel has rendered with, for a test to wait on.
          React.useEffect(() => {
            window.panelSawVisible = visible;
          }, [visible]);
          return visible;
        },
      };
    },
  };
})();
