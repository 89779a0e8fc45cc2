import { render } from "preact";
import "./styles.css";
import { App } from "./App";
import { refreshAuth, watchSessionEnd } from "./session";
import { lang } from "./i18n";

document.documentElement.lang = lang.get();
watchSessionEnd();
void refreshAuth();
render(<App />, document.getElementById("app")!);
