// Validates a Kubernetes manifest: every document against the API schema of its kind (the
// kubernetes-models package, generated from the Kubernetes OpenAPI definitions), then what the
// greeter Deployment and Service must hold. Prints one line per finding; the last line, on
// success, is the probes as "PROBE <kind> <path> <port> <header>: <value>..." for the caller to
// try against the real program. Exit 1 on the first problem.
// Usage: node validate.mjs MANIFEST VERSION
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import * as models from "kubernetes-models";

const [manifest, version] = process.argv.slice(2);
const problems = [];
const check = (ok, what) => ok || problems.push(what);

// The model class of an apiVersion and kind: "apps/v1" Deployment is models.apps.v1.Deployment,
// "v1" Service is models.v1.Service.
function modelOf(apiVersion, kind) {
    const [group, ver] = apiVersion.includes("/") ? apiVersion.split("/") : ["", apiVersion];
    const key = group.replace(/\.([a-z])/g, (_, c) => c.toUpperCase());
    const ns = group === "" ? models[ver] : models[key]?.[ver];
    return ns?.[kind];
}

const docs = parseAllDocuments(readFileSync(manifest, "utf8"));
const objects = [];
for (const doc of docs) {
    if (doc.errors.length) {
        console.log(`YAML error: ${doc.errors[0].message}`);
        process.exit(1);
    }
    const obj = doc.toJS();
    if (obj === null) continue;
    const Model = modelOf(obj.apiVersion, obj.kind);
    if (!Model) {
        console.log(`${obj.apiVersion} ${obj.kind}: no such kind in the Kubernetes API`);
        process.exit(1);
    }
    try {
        new Model(obj).validate();
    } catch (e) {
        console.log(`${obj.kind} ${obj.metadata?.name}: not valid: ${e.message}`);
        process.exit(1);
    }
    console.log(`${obj.apiVersion} ${obj.kind} ${obj.metadata?.name}: valid against the schema`);
    objects.push(obj);
}

const deployment = objects.find((o) => o.kind === "Deployment");
const service = objects.find((o) => o.kind === "Service");
const budget = objects.find((o) => o.kind === "PodDisruptionBudget");
check(deployment && service && budget, "the manifest needs a Deployment, a PodDisruptionBudget and a Service");
// Whether a label selector (matchLabels, or a Service's plain map) picks pods with these labels.
const selects = (selector, labels) =>
    Object.keys(selector ?? {}).length > 0 && Object.entries(selector).every(([k, v]) => labels?.[k] === v);
if (problems.length === 0) {
    const pod = deployment.spec.template.spec;
    const container = pod.containers.find((c) => c.name === "greeter") ?? pod.containers[0];
    // The image that `make image` tags (greeter:<version>), under a registry's name.
    check(new RegExp(`^[^/]+(/[^/]+)*/greeter:${version.replace(/\./g, "\\.")}$`).test(container.image),
          `image ${container.image} is not <registry>/greeter:${version}`);
    const ports = Object.fromEntries((container.ports ?? []).map((p) => [p.name, p.containerPort]));
    const portOf = (p) => (typeof p === "string" ? ports[p] : p);
    check(Object.values(ports).includes(8080), "the container does not expose port 8080");

    const probes = [];
    for (const kind of ["readinessProbe", "livenessProbe"]) {
        const probe = container[kind];
        // The API server takes exactly one handler per probe.
        check(probe?.httpGet && !probe.tcpSocket && !probe.exec && !probe.grpc, `${kind} is not an HTTP probe alone`);
        if (!probe?.httpGet) continue;
        check(portOf(probe.httpGet.port) === 8080, `${kind} does not probe port 8080`);
        const headers = (probe.httpGet.httpHeaders ?? []).map((h) => `${h.name}: ${h.value}`);
        probes.push(`PROBE ${kind} ${probe.httpGet.path ?? "/"} ${portOf(probe.httpGet.port)} ${headers.join("\t")}`);
    }
    // The pause before SIGTERM outlasts a readiness period, so that the Service has stopped
    // sending to the pod when it ends; the grace period outlasts the pause.
    const pause = container.lifecycle?.preStop?.sleep?.seconds;
    const period = container.readinessProbe?.periodSeconds ?? 10;
    check(pause > period, `preStop sleep (${pause}) is not longer than the readiness period (${period} s)`);
    const grace = pod.terminationGracePeriodSeconds ?? 30;
    check(grace > pause, `terminationGracePeriodSeconds (${grace}) does not outlast the preStop sleep (${pause})`);
    for (const side of ["requests", "limits"])
        for (const resource of ["cpu", "memory"])
            check(container.resources?.[side]?.[resource], `no ${resource} in resources.${side}`);
    const sc = { ...pod.securityContext, ...container.securityContext };
    check(sc.runAsNonRoot === true && sc.runAsUser === 65532, "not run as the non-root user 65532");
    check(sc.readOnlyRootFilesystem === true, "the root file system is writable");
    check(sc.allowPrivilegeEscalation === false, "privilege escalation is allowed");
    check(sc.capabilities?.drop?.includes("ALL"), "capabilities are not all dropped");
    // Kubernetes' recommended labels on every object and pod, the version the image's; the
    // selectors hold none that changes from release to release.
    const podLabels = deployment.spec.template.metadata.labels;
    for (const o of [...objects, { kind: "pod template", metadata: deployment.spec.template.metadata }]) {
        const labels = o.metadata.labels ?? {};
        check(labels["app.kubernetes.io/name"] === "greeter", `${o.kind}: no app.kubernetes.io/name: greeter label`);
        check(labels["app.kubernetes.io/instance"], `${o.kind}: no app.kubernetes.io/instance label`);
        check(labels["app.kubernetes.io/version"] === version, `${o.kind}: app.kubernetes.io/version is not ${version}`);
    }
    const selectors = [deployment.spec.selector.matchLabels, service.spec.selector, budget.spec.selector?.matchLabels];
    for (const selector of selectors)
        check(!Object.keys(selector ?? {}).includes("app.kubernetes.io/version"), "a selector names the version");
    check(selects(deployment.spec.selector.matchLabels, podLabels), "the Deployment's selector does not pick its pods");
    check(selects(service.spec.selector, podLabels), "the Service does not select the Deployment's pods");
    // A drain evicts pods one by one within the budget: at least one may go, never all of them.
    const replicas = deployment.spec.replicas ?? 1;
    check(budget.apiVersion === "policy/v1", "the PodDisruptionBudget is not policy/v1");
    check(selects(budget.spec.selector?.matchLabels, podLabels), "the PodDisruptionBudget does not select the pods");
    const { maxUnavailable, minAvailable } = budget.spec;
    check(typeof maxUnavailable === "number" ? maxUnavailable >= 1 && maxUnavailable < replicas
                                             : typeof minAvailable === "number" && minAvailable >= 1 && minAvailable < replicas,
          `the PodDisruptionBudget (maxUnavailable ${maxUnavailable}, minAvailable ${minAvailable}) does not let a drain ` +
          `evict some but not all of ${replicas} replicas`);
    // The replicas spread over the nodes.
    const spread = (pod.topologySpreadConstraints ?? []).find((t) => t.topologyKey === "kubernetes.io/hostname");
    check(spread && selects(spread.labelSelector?.matchLabels, podLabels),
          "no topology spread over kubernetes.io/hostname that selects the pods");
    check(service.spec.ports.every((p) => portOf(p.targetPort ?? p.port) === 8080),
          "the Service does not send to port 8080");
    if (problems.length === 0) {
        console.log(`image ${container.image}; probes ${probes.length} HTTP; preStop sleep ${pause} s > readiness ` +
                    `period ${period} s; grace ${grace} s; requests ${JSON.stringify(container.resources.requests)}, ` +
                    `limits ${JSON.stringify(container.resources.limits)}; user 65532, read-only root, no capabilities; ` +
                    `Service port ${service.spec.ports.map((p) => p.port).join(",")} -> 8080; ` +
                    `PodDisruptionBudget maxUnavailable ${maxUnavailable ?? "-"} minAvailable ${minAvailable ?? "-"} ` +
                    `of ${replicas}; spread over kubernetes.io/hostname, maxSkew ${spread.maxSkew} ` +
                    `${spread.whenUnsatisfiable}; labels ${JSON.stringify(podLabels)}`);
        for (const p of probes) console.log(p);
    }
}
for (const p of problems) console.log(`problem: ${p}`);
process.exit(problems.length ? 1 : 0);
