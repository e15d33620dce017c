import type { MouseEvent } from "react";
import { scenarioCategories, visibleScenarios, type ScenarioCatalogueEntry } from "../data/scenarios";

export interface ScenesPanelState {
  selectedCategory: string;
  sceneQuery: string;
  installingScenarioId: string | null;
  openScenarioDetailId: string | null;
  installedCatalogueIds: readonly string[];
}

export interface ScenesPanelProps {
  className: string;
  state: ScenesPanelState;
  onSelectCategory: (category: string) => void;
  onSceneQueryChange: (query: string) => void;
  onInstallScenario: (row: ScenarioCatalogueEntry) => void;
  onToggleScenarioDetail: (id: string) => void;
}

const toneCount = 6;

// The scenario catalogue with its tabs and search. Card colours follow the position on screen.
export function ScenesPanel(props: ScenesPanelProps) {
  const { state } = props;
  const rows = visibleScenarios(state.selectedCategory, state.sceneQuery);
  return (
    <div id="scenes-panel" className={props.className}>
      <div className="scene-page">
        <div className="assistant-heading scene-hero">
          <h2>使用场景</h2>
          <p>发现并安装适合写作、分析、内容创作和效率工作的 AI 场景。</p>
        </div>
        <div className="scene-toolbar" data-testid="assistant-scene-filter">
          <div className="scene-tabs" role="tablist" aria-label="使用场景分类">
            {scenarioCategories.map((category) => {
              const selected = category === state.selectedCategory;
              return (
                <button
                  key={category}
                  type="button"
                  role="tab"
                  data-category={category}
                  aria-pressed={selected ? "true" : "false"}
                  className={selected ? "active" : undefined}
                  onClick={() => props.onSelectCategory(category)}
                >
                  {category}
                </button>
              );
            })}
          </div>
          <div className="scene-search">
            <span aria-hidden="true">⌕</span>
            <input
              type="text"
              aria-label="搜索使用场景"
              placeholder="搜索场景..."
              value={state.sceneQuery}
              onChange={(event) => props.onSceneQueryChange(event.target.value)}
            />
          </div>
        </div>
        <div className="skill-grid scene-card-grid">
          {rows.length === 0 ? (
            <div className="scene-empty">
              <h3>没有找到匹配的使用场景</h3>
              <p>可以切换分类，或尝试搜索场景名称、类别和用途。</p>
            </div>
          ) : (
            rows.map((row, position) => <SceneCard key={row.id} {...props} row={row} tone={(position % toneCount) + 1} />)
          )}
        </div>
      </div>
    </div>
  );
}

function SceneCard(props: ScenesPanelProps & { row: ScenarioCatalogueEntry; tone: number }) {
  const { state, row } = props;
  const installed = state.installedCatalogueIds.includes(row.id);
  const installing = state.installingScenarioId === row.id;
  let label = "未安装";
  if (installing) label = "安装中";
  else if (installed) label = "已安装";

  // The summary only reports the click: whether the popover is open is the page's state.
  const toggleDetail = (event: MouseEvent) => {
    event.preventDefault();
    props.onToggleScenarioDetail(row.id);
  };

  return (
    <article className={`scene-card scene-tone-${props.tone}`}>
      <div className="scene-card-cover" aria-hidden="true">
        {row.category}
      </div>
      <div className="scene-card-body">
        <h3>{row.name}</h3>
        <p>{row.description}</p>
      </div>
      <div className="skill-foot scene-card-foot">
        <em className="scene-card-meta">{row.cost}</em>
        <div className="scenario-actions">
          <button
            type="button"
            data-testid={`assistant-scene-install-${row.id}`}
            className={installed ? "btn outline scene-install-trigger installed" : "btn primary scene-install-trigger"}
            disabled={state.installingScenarioId !== null || installed}
            onClick={() => props.onInstallScenario(row)}
          >
            {label}
          </button>
          <details className="scenario-detail" open={state.openScenarioDetailId === row.id}>
            <summary className="btn outline scenario-detail-trigger" onClick={toggleDetail}>
              查看详情
            </summary>
            <div className="scenario-detail-panel">
              <span>适合用户</span>
              <p>{row.audience}</p>
              <span>使用方式</span>
              <p>{row.usage}</p>
            </div>
          </details>
        </div>
      </div>
    </article>
  );
}
