// The page's start: read the address, choose the transport, boot.
import "./styles.css";
import { makeApi } from "./api";
import { boot } from "./page";
import { readParams, startView } from "./params";
import { newPageState, setPage } from "./state";
import { setPseudoLocalisation } from "./texts";
import { chooseTransport } from "./transport";

const params = readParams(window.location);
setPseudoLocalisation(params.pseudo === "long");
const transport = chooseTransport(window, params);
setPage({ state: newPageState(startView(params.view)), params, transport, api: makeApi(transport) });
void boot();
