// A module worker that imports another module of the page's origin.
import { twice } from "./worker_helper.js";

onmessage = (e) => postMessage({ echo: twice(e.data) });
