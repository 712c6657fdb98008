// The page's start: read the address, choose the transport, boot.
import "./styles.css";
import { makeApi } from "./api";
import { consentScreen } from "./consent";
import { extensions } from "./control";
import { boot } from "./page";
import { readParams, startView } from "./params";
import { newPageState, setPage } from "./state";
import { settingsForm } from "./settings";
import { setPseudoLocalisation } from "./texts";
import { installTour, offerTour, startTour, toggleReplayPrompt } from "./tour";
import { chooseTransport } from "./transport";

const params = readParams(window.location);
setPseudoLocalisation(params.pseudo === "long");
const transport = chooseTransport(window, params);
setPage({ state: newPageState(startView(params.view)), params, transport, api: makeApi(transport) });
Object.assign(extensions, {
  consentScreen,
  settingsView: settingsForm,
  offerTour,
  openTourPrompt: toggleReplayPrompt,
  startTour,
});
installTour();
void boot();
